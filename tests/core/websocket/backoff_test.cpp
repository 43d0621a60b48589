// The wait between failed dials.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/websocket/connection.hpp"

namespace pellorand::websocket {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Backoff, WaitsFollowTheStrategyJitterAndBounds) {
  // The default rows rest on the values built into ReconnectConfig: exponential growth from 1 s, a
  // cap of 60 s, jitter on. Changing a default changes these expectations.
  const ReconnectConfig defaults;
  struct Case {
    std::string name;
    ReconnectConfig cfg;
    double r;
    std::vector<std::pair<int, nanoseconds>> waits;  // failure count, wait
  };
  auto with = [](auto f) {
    ReconnectConfig c;
    f(c);
    return c;
  };
  const auto noJitter = with([](ReconnectConfig& c) { c.Jitter = false; });
  // Jitter stays on here, which the row with the 1 s floor needs; the row without jitter copies
  // this config and turns it off.
  const auto fixed200 = with([](ReconnectConfig& c) {
    c.BackoffStrategy = BackoffFixed;
    c.InitialInterval = milliseconds(200);
  });
  const auto linear = with([](ReconnectConfig& c) {
    c.BackoffStrategy = BackoffLinear;
    c.Jitter = false;
  });
  // A value outside the named strategies must still give a usable wait, the plain initial interval
  // at every failure count.
  const auto unknown = with([](ReconnectConfig& c) {
    c.BackoffStrategy = static_cast<BackoffStrategy>(7);
    c.Jitter = false;
    c.InitialInterval = seconds(3);
  });
  // Jitter scales the wait by 1 + (2r - 1) / 4, and the bounds come after it. With r = 0, failure
  // 7 gives 64 s * 0.75 = 48 s, where capping first would give 45 s; failure 1 gives 0.75 s,
  // lifted to the 1 s floor. At counts such as 1100, 2^(n-1) no longer fits a double, yet the wait
  // must stay at the cap. In the last row 3 * (max / 2) would overflow, so the result must stop at
  // max.
  const std::vector<Case> cases = {
      // r = 0 shifts down by a full quarter, r -> 1 up by almost a quarter, r = 0.5 not at all.
      {"default, lowest", defaults, 0.0,
       {{1, seconds(1)}, {2, milliseconds(1500)}, {3, seconds(3)}, {4, seconds(6)}, {5, seconds(12)},
        {6, seconds(24)}, {7, seconds(48)}, {8, seconds(60)}, {9, seconds(60)}, {300, seconds(60)},
        {100000, seconds(60)}}},
      {"default, middle", defaults, 0.5,
       {{1, seconds(1)}, {2, seconds(2)}, {3, seconds(4)}, {6, seconds(32)}, {7, seconds(60)}}},
      {"default, near highest", defaults, 31.0 / 32,
       {{1, nanoseconds(1'234'375'000)}, {2, nanoseconds(2'468'750'000)}, {5, nanoseconds(19'750'000'000)},
        {6, nanoseconds(39'500'000'000)}, {7, seconds(60)}}},
      {"default, three quarters", defaults, 0.75,
       {{1, milliseconds(1125)}, {2, milliseconds(2250)}, {5, seconds(18)}, {6, seconds(36)}, {7, seconds(60)}}},
      {"exponential without jitter", noJitter, 0.0,
       {{1, seconds(1)}, {2, seconds(2)}, {6, seconds(32)}, {7, seconds(60)}, {64, seconds(60)}, {1100, seconds(60)}}},
      {"fixed 200ms without jitter", with([&](ReconnectConfig& c) { c = fixed200; c.Jitter = false; }), 0.0,
       {{1, milliseconds(200)}, {50, milliseconds(200)}}},
      {"fixed 200ms with jitter has a 1s floor", fixed200, 31.0 / 32, {{1, seconds(1)}, {9, seconds(1)}}},
      {"linear", linear, 0.0, {{1, seconds(1)}, {2, seconds(2)}, {45, seconds(45)}, {61, seconds(60)}}},
      {"unknown strategy waits the unit", unknown, 0.0, {{1, seconds(3)}, {10, seconds(3)}}},
      {"linear saturates", with([&](ReconnectConfig& c) { c = linear; c.InitialInterval = nanoseconds::max() / 2; c.MaxInterval = nanoseconds::max(); }),
       0.0, {{3, nanoseconds::max()}}},
  };
  for (const auto& c : cases) {
    for (const auto& [n, want] : c.waits) {
      // The random source is a parameter; returning the row's r makes each expected wait exact.
      EXPECT_EQ(calculateBackoffInterval(c.cfg, n, [&] { return c.r; }).count(), want.count())
          << c.name << ", failure " << n;
    }
  }
}

}  // namespace
}  // namespace pellorand::websocket
