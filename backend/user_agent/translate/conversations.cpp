#include "backend/user_agent/translate/conversations.hpp"

#include "core/utils/json.hpp"

namespace pellorand::translate {

namespace bj = boost::json;

namespace {

// About the bytes a value holds, for the store's bound: its texts, and a word for anything else.
// Encoding each kept conversation to measure it cost more than translating the request.
std::size_t HeldBytes(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::string: return v.get_string().size() + sizeof(bj::value);
    case bj::kind::array: {
      std::size_t n = sizeof(bj::value);
      for (const auto& x : v.get_array()) n += HeldBytes(x);
      return n;
    }
    case bj::kind::object: {
      std::size_t n = sizeof(bj::value);
      for (const auto& kv : v.get_object()) n += kv.key().size() + HeldBytes(kv.value());
      return n;
    }
    default: return sizeof(bj::value);
  }
}

}  // namespace

void Conversations::Keep(const std::string& id, bj::array items, std::size_t outputs, Clock::time_point now) {
  std::size_t bytes = 0;
  for (const auto& item : items) bytes += HeldBytes(item);
  const auto count = items.size();
  // A request's storage is freed with it: what is kept has storage of its own (moved when it has).
  Kept k{id, bj::array(std::move(items), bj::storage_ptr()), std::min(outputs, count), bytes, now};
  std::lock_guard lock(mu_);
  if (auto it = by_id_.find(id); it != by_id_.end()) {
    bytes_ -= it->second->bytes;
    kept_.erase(it->second);
    by_id_.erase(it);
  }
  for (std::size_t i = k.items.size() - k.outputs; i < k.items.size(); ++i) {
    if (!k.items[i].is_object()) continue;
    if (const auto* item_id = k.items[i].get_object().if_contains("id"); item_id && item_id->is_string()) {
      items_[std::string(item_id->get_string())] = id;
    }
  }
  bytes_ += k.bytes;
  kept_.push_back(std::move(k));
  by_id_[id] = std::prev(kept_.end());
  while (!kept_.empty() && (kept_.size() > limits_.max_count || bytes_ > limits_.max_bytes ||
                            now - kept_.front().at > limits_.max_age)) {
    dropOldest();
  }
}

void Conversations::dropOldest() {
  const Kept& k = kept_.front();
  for (std::size_t i = k.items.size() - k.outputs; i < k.items.size(); ++i) {
    if (!k.items[i].is_object()) continue;
    if (const auto* item_id = k.items[i].get_object().if_contains("id"); item_id && item_id->is_string()) {
      // Another response may have made an item of the same id since.
      if (auto it = items_.find(std::string(item_id->get_string())); it != items_.end() && it->second == k.id) {
        items_.erase(it);
      }
    }
  }
  bytes_ -= k.bytes;
  by_id_.erase(k.id);
  kept_.pop_front();
}

const Conversations::Kept* Conversations::find(std::string_view id, Clock::time_point now) const {
  auto it = by_id_.find(std::string(id));
  if (it == by_id_.end() || now - it->second->at > limits_.max_age) return nullptr;
  return &*it->second;
}

std::optional<bj::array> Conversations::Conversation(std::string_view id, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  const Kept* k = find(id, now);
  if (!k) return std::nullopt;
  return bj::array(k->items, bj::storage_ptr());
}

std::optional<bj::value> Conversations::Item(std::string_view item_id, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  auto it = items_.find(std::string(item_id));
  if (it == items_.end()) return std::nullopt;
  const Kept* k = find(it->second, now);
  if (!k) return std::nullopt;
  for (std::size_t i = k->items.size() - k->outputs; i < k->items.size(); ++i) {
    const auto& item = k->items[i];
    if (!item.is_object()) continue;
    const auto* own = item.get_object().if_contains("id");
    if (own && own->is_string() && own->get_string() == item_id) return bj::value(item, bj::storage_ptr());
  }
  return std::nullopt;
}

}  // namespace pellorand::translate
