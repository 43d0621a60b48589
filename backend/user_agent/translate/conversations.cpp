#include "backend/user_agent/translate/conversations.hpp"

#include "core/utils/json.hpp"

namespace pellorand::translate {

namespace bj = boost::json;

namespace {

// What one heap block costs beyond the bytes asked for: the allocator's bookkeeping and rounding.
constexpr std::size_t kBlock = 32;
// Texts this short live inside their value.
constexpr std::size_t kInlineChars = 14;
// Objects this large add an index of their entries.
constexpr std::size_t kIndexedEntries = 18;

// The heap a value holds beyond its own slot.
std::size_t HeapBytes(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::string: {
      const auto& s = v.get_string();
      return s.capacity() > kInlineChars ? kBlock + 2 * sizeof(std::uint32_t) + s.capacity() + 1 : 0;
    }
    case bj::kind::array: {
      const auto& a = v.get_array();
      if (a.capacity() == 0) return 0;
      std::size_t n = kBlock + 2 * sizeof(std::uint32_t) + a.capacity() * sizeof(bj::value);
      for (const auto& x : a) n += HeapBytes(x);
      return n;
    }
    case bj::kind::object: {
      const auto& o = v.get_object();
      if (o.capacity() == 0) return 0;
      std::size_t n = kBlock + 4 * sizeof(std::uint32_t) + o.capacity() * sizeof(bj::key_value_pair);
      if (o.capacity() > kIndexedEntries) n += o.capacity() * sizeof(std::uint32_t);
      // Each key is a block of its own.
      for (const auto& kv : o) n += kBlock + kv.key().size() + 1 + HeapBytes(kv.value());
      return n;
    }
    default: return 0;
  }
}

}  // namespace

std::size_t HeldBytes(const bj::value& v) { return sizeof(bj::value) + HeapBytes(v); }

void Conversations::Keep(const std::string& id, bj::array items, std::size_t outputs, Clock::time_point now) {
  const auto count = items.size();
  // A request's storage is freed with it: what is kept has storage of its own (moved when it has).
  Kept k{id, bj::array(std::move(items), bj::storage_ptr()), std::min(outputs, count), 0, now};
  k.bytes = sizeof(Kept) + 2 * id.size();
  for (const auto& item : k.items) k.bytes += HeldBytes(item);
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
