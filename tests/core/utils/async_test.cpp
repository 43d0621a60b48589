/*
 * Checks Signal, a flag that is raised once and wakes those waiting for it, and the coroutines
 * that wait for signals or for time. RunWaitFirst drives one WaitFirst to its end on an io_context
 * of its own, so a test can use it like a plain blocking call.
 */
#include "core/utils/async.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/utils/signal.hpp"

namespace pellorand {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

int RunWaitFirst(std::initializer_list<Signal*> signals, std::chrono::steady_clock::duration timeout,
                 const std::function<void()>& meanwhile = {}) {
  asio::io_context ioc;
  std::optional<int> got;
  asio::co_spawn(ioc, WaitFirst(signals, timeout), [&](std::exception_ptr e, int r) {
    if (!e) got = r;
  });
  std::thread other;
  // Joined before returning, because the function it runs uses the caller's locals.
  if (meanwhile) other = std::thread(meanwhile);
  ioc.run();
  if (other.joinable()) other.join();
  // An exception in the coroutine leaves got empty; -100 then differs from the indexes and the -1
  // for a timeout.
  return got.value_or(-100);
}

TEST(Signal, RaisedOnceCallbacksAndRemoval) {
  Signal s;
  int a = 0, b = 0;
  s.OnRaise([&] { ++a; });
  const auto id = s.OnRaise([&] { ++b; });
  s.Remove(id);
  EXPECT_FALSE(s.WaitFor(1ms));
  s.Raise();
  s.Raise();
  EXPECT_TRUE(s.Raised());
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  int late = 0;
  s.OnRaise([&] { ++late; });  // runs at once
  EXPECT_EQ(late, 1);
  s.Wait();
}

TEST(WaitFirst, SignalRaisedFromAnotherThread) {
  Signal a, b;
  // The null entry is passed over but keeps its place, so b is reported as 2.
  const int got = RunWaitFirst({&a, nullptr, &b}, 60s, [&] {
    std::this_thread::sleep_for(20ms);
    b.Raise();
  });
  EXPECT_EQ(got, 2);
  EXPECT_FALSE(a.Raised());
}

TEST(WaitFirst, AlreadyRaisedLowestIndexWins) {
  Signal a, b;
  a.Raise();
  b.Raise();
  // a was raised first, yet b wins by standing first in the list.
  EXPECT_EQ(RunWaitFirst({&b, &a}, 60s), 0);
}

TEST(WaitFirst, TimeoutAndNoSignals) {
  Signal a;
  EXPECT_EQ(RunWaitFirst({&a}, 10ms), -1);
  EXPECT_EQ(RunWaitFirst({}, 1ms), -1);
  // The registration is gone after the wait: raising later must not touch the finished waiter.
  a.Raise();
}

TEST(SleepFor, Returns) {
  asio::io_context ioc;
  bool done = false;
  asio::co_spawn(ioc, SleepFor(1ms), [&](std::exception_ptr e) { done = !e; });
  ioc.run();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace pellorand
