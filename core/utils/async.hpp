#pragma once
// Waiting inside Asio coroutines for signals and timeouts without holding a thread.
#include <chrono>
#include <initializer_list>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/utils/signal.hpp"

namespace pellorand {

// Waits for the first of: one of the signals, the timeout. Returns the index of a raised signal
// (the lowest when several are), or -1 when the time ran out first. Null entries are skipped.
// The coroutine must run on a strand (or a single-threaded executor).
boost::asio::awaitable<int> WaitFirst(std::vector<Signal*> signals, std::chrono::steady_clock::duration timeout);
// g++ 12 sometimes cannot keep a braced list alive across a coroutine's suspension ("array used as
// initializer"); where it fails, name the vector first: `std::vector<Signal*> s{a, b};`.
inline boost::asio::awaitable<int> WaitFirst(std::initializer_list<Signal*> signals,
                                             std::chrono::steady_clock::duration timeout) {
  return WaitFirst(std::vector<Signal*>(signals), timeout);
}

// Sleeps on the coroutine's executor.
boost::asio::awaitable<void> SleepFor(std::chrono::steady_clock::duration d);

}  // namespace pellorand
