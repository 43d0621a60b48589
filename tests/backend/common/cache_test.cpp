/*
 * Checks the in-memory cache against a clock that the fixture holds still, so that expiry can be
 * tested to the nanosecond. The tests store with Put, move `now` and read through Text, which
 * folds a value or an error into one string to compare. The last test uses the default clock
 * instead and shares one cache among four threads.
 */
#include "backend/common/cache.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pellorand::common {
namespace {

using namespace std::chrono_literals;
using Clock = Cache::Clock;

// A clock that moves only when the test says so.
class CacheTest : public ::testing::Test {
 protected:
  // The lambda reads the member anew at each call, so adding to `now` moves the cache's time.
  std::shared_ptr<Cache> cache = NewCacheInMemory({.now = [this] { return now; }});
  Clock::time_point now = Clock::time_point(1000h);

  std::string Text(std::string_view key) {
    auto r = cache->Get(key);
    return r.ok() ? *r : "error: " + r.error().Text();
  }
};

TEST_F(CacheTest, ExpiresOnlyAfterTheExpirationInstant) {
  cache->Put("k", "v", 10s);
  now += 10s;
  EXPECT_EQ(Text("k"), "v");
  now += 1ns;
  EXPECT_EQ(Text("k"), "error: key expired");
  // The failed Get removed the entry.
  EXPECT_EQ(Text("k"), "error: key not found");
  EXPECT_EQ(Text("never"), "error: key not found");
}

// Zero sets the expiration to the present instant, readable until the clock moves; -1s puts it in
// the past, so the first Get fails.
TEST_F(CacheTest, ZeroOrNegativeTimeToLive) {
  cache->Put("zero", "z", 0s);
  EXPECT_EQ(Text("zero"), "z");
  cache->Put("neg", "n", -1s);
  EXPECT_EQ(Text("neg"), "error: key expired");
  now += 1ns;
  EXPECT_EQ(Text("zero"), "error: key expired");
}

TEST_F(CacheTest, ExtremeTimeToLiveDoesNotWrap) {
  // Added to the present, the largest duration passes what the clock can hold; a wrapped sum would
  // lie in the past and expire the entry.
  cache->Put("forever", "f", Clock::duration::max());
  cache->Put("never", "n", Clock::duration::min());
  now += 24h * 365 * 100;
  EXPECT_EQ(Text("forever"), "f");
  EXPECT_EQ(Text("never"), "error: key expired");
}

TEST_F(CacheTest, PutReplacesValueAndExpiration) {
  cache->Put("k", "old", 1s);
  now += 900ms;
  cache->Put("k", "new", 1s);
  now += 900ms;
  // 1.8 s after the first Put but 0.9 s after the second: only a renewed expiration keeps the key.
  EXPECT_EQ(Text("k"), "new");
  cache->Put("k", "short", 0s);
  now += 1ns;
  EXPECT_EQ(Text("k"), "error: key expired");
}

TEST_F(CacheTest, DelRemovesAndIgnoresMissingKeys) {
  cache->Del("missing");
  cache->Put("a", "1", 1h);
  cache->Put("b", "2", 1h);
  cache->Del("a");
  cache->Del("a");
  EXPECT_EQ(Text("a"), "error: key not found");
  EXPECT_EQ(Text("b"), "2");
  // An expired entry is removed by Del as well as by Get.
  cache->Put("c", "3", 1s);
  now += 2s;
  cache->Del("c");
  EXPECT_EQ(Text("c"), "error: key not found");
}

TEST(Cache, DefaultClockAndConcurrentUse) {
  auto cache = NewCacheInMemory();
  cache->Put("k", "v", 1h);
  auto got = cache->Get("k");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "v");

  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // With 16 keys, each key is put by one thread, deleted by another and read by two: key0 by
        // threads 0, 1, and 2 and 3.
        const std::string key = "key" + std::to_string(i % 16);
        switch ((i + t) % 4) {
          case 0: cache->Put(key, key, (i % 3 == 0) ? -1ns : 1h); break;
          case 1: cache->Del(key); break;
          default: {
            auto r = cache->Get(key);
            if (r.ok() ? *r != key : (r.error().Text() != "key not found" && r.error().Text() != "key expired")) ++bad;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace pellorand::common
