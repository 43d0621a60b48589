/*
 * Holds values in an ordered map, each beside the absolute time it expires, with one reader/writer
 * lock around the map. Put computes that time up front, so a hit in Get needs just the shared lock
 * and a comparison; the exclusive lock follows when an expired entry has to go.
 */
#include "backend/common/cache.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace pellorand::common {

namespace {

struct cacheItem {
  std::string value;
  Cache::Clock::time_point expiration;
};

// now + ttl, held at the clock's limits instead of overflowing.
Cache::Clock::time_point AddSaturating(Cache::Clock::time_point now, Cache::Clock::duration ttl) {
  using TP = Cache::Clock::time_point;
  // With now at 5 ticks and ttl at duration::max(), TP::max() - ttl is 0 and 5 > 0, so the result
  // is TP::max(). Testing the sign first keeps the subtraction itself from overflowing.
  if (ttl > Cache::Clock::duration::zero() && now > TP::max() - ttl) return TP::max();
  if (ttl < Cache::Clock::duration::zero() && now < TP::min() - ttl) return TP::min();
  return now + ttl;
}

class cacheInMemory : public Cache {
 public:
  explicit cacheInMemory(CacheSettings settings) : now_(std::move(settings.now)) {}

  void Put(std::string_view key, std::string value, Clock::duration ttl) override {
    const auto expiration = AddSaturating(now_(), ttl);
    std::unique_lock lock(mutex_);
    items_.insert_or_assign(std::string(key), cacheItem{std::move(value), expiration});
  }

  Result<std::string> Get(std::string_view key) override {
    const auto now = now_();
    {
      std::shared_lock lock(mutex_);
      auto it = items_.find(key);
      if (it == items_.end()) return Error("key not found");
      if (now <= it->second.expiration) return it->second.value;
    }
    // std::shared_mutex cannot be upgraded, so the inner scope must release the shared lock before
    // this one is requested.
    std::unique_lock lock(mutex_);
    // Between the two locks a Put may have refreshed the key; only a still-expired entry goes.
    auto it = items_.find(key);
    if (it != items_.end() && now > it->second.expiration) items_.erase(it);
    return Error("key expired");
  }

  void Del(std::string_view key) override {
    std::unique_lock lock(mutex_);
    auto it = items_.find(key);
    if (it != items_.end()) items_.erase(it);
  }

 private:
  // Called outside the lock, so a substitute must allow concurrent calls.
  std::function<Clock::time_point()> now_;
  std::shared_mutex mutex_;
  std::map<std::string, cacheItem, std::less<>> items_;
};

}  // namespace

std::shared_ptr<Cache> NewCacheInMemory(CacheSettings settings) {
  return std::make_shared<cacheInMemory>(std::move(settings));
}

}  // namespace pellorand::common
