#include <windows.h>

#include "core/logging/background.hpp"

namespace pellorand::logging {

void RunInBackground() {
  // The lowest of the normal priorities: background mode would also put the writer's disk access last.
  (void)::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_LOWEST);
}

}  // namespace pellorand::logging
