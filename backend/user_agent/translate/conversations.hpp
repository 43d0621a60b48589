#pragma once
// The recent responses' conversations, so that a caller may continue one by previous_response_id or
// point at one of its items by item_reference. Memory only: prompts and answers never reach the
// disk, and a restart forgets them all.
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace pellorand::translate {

struct ConversationLimits {
  // Conversations kept: a chain continues the latest response, so few are looked up again.
  std::size_t max_count = 1000;
  // How long one is kept: a caller continues a conversation within its session, not days later.
  std::chrono::seconds max_age{3600};
  // Their size together as held (HeldBytes): each keeps its whole conversation, which grows with
  // every turn.
  std::size_t max_bytes = 64u << 20;
};

// About the memory a value holds once kept: its slot, every heap block it owns (texts, arrays,
// objects and their keys) and what the allocator adds to each block. Counted rather than encoded:
// encoding each kept conversation to measure it cost more than translating the request.
std::size_t HeldBytes(const boost::json::value& v);

class Conversations {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Conversations(ConversationLimits limits = {}) : limits_(limits) {}

  // Keeps response `id`'s conversation (all its items in order, the last `outputs` of them its own
  // output, which item references may name by id). The oldest go first when a limit is passed.
  void Keep(const std::string& id, boost::json::array items, std::size_t outputs, Clock::time_point now);
  void Keep(const std::string& id, boost::json::array items, std::size_t outputs) {
    Keep(id, std::move(items), outputs, Clock::now());
  }
  // The conversation of a response kept, in default storage; none when unknown or expired.
  std::optional<boost::json::array> Conversation(std::string_view id, Clock::time_point now) const;
  std::optional<boost::json::array> Conversation(std::string_view id) const { return Conversation(id, Clock::now()); }
  // An output item by its own id.
  std::optional<boost::json::value> Item(std::string_view id, Clock::time_point now) const;
  std::optional<boost::json::value> Item(std::string_view id) const { return Item(id, Clock::now()); }

 private:
  struct Kept {
    std::string id;
    boost::json::array items;
    std::size_t outputs = 0;
    std::size_t bytes = 0;
    Clock::time_point at;
  };
  const Kept* find(std::string_view id, Clock::time_point now) const;
  void dropOldest();

  ConversationLimits limits_;
  mutable std::mutex mu_;
  std::list<Kept> kept_;  // oldest first
  std::unordered_map<std::string, std::list<Kept>::iterator> by_id_;
  std::size_t bytes_ = 0;
  // Output item id -> the response that made it.
  std::unordered_map<std::string, std::string> items_;
};

}  // namespace pellorand::translate
