#pragma once
// A key/value store with a time to live per entry, in memory only.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/utils/error.hpp"

namespace pellorand::common {

class Cache {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~Cache() = default;
  // Stores the value until now + ttl, replacing any entry of the key (value and expiration).
  virtual void Put(std::string_view key, std::string value, Clock::duration ttl) = 0;
  // "key not found", or "key expired" (the entry is then removed) once now is after the expiration.
  virtual Result<std::string> Get(std::string_view key) = 0;
  // A missing key is not an error.
  virtual void Del(std::string_view key) = 0;
};

struct CacheSettings {
  // The time source; tests substitute their own to reach expiration edges without sleeping.
  std::function<Cache::Clock::time_point()> now = Cache::Clock::now;
};

// An empty cache. Expired entries are not swept: one stays until a Get or Del of its key, or a Put
// replaces it.
std::shared_ptr<Cache> NewCacheInMemory(CacheSettings settings = {});

}  // namespace pellorand::common
