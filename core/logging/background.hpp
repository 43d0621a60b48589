#pragma once
// Threads that write behind the program's back (the log's writer, its console copy and rotation,
// the request history's writer) run below the threads that answer requests: on a machine with few
// cores a writer woken for its batch must give way at once to a request's next step rather than
// hold its core for the rest of its time slice.
namespace pellorand::logging {

// Lowers the calling thread's scheduling priority; nothing happens where the system refuses.
void RunInBackground();

}  // namespace pellorand::logging
