/*
 * Keeps finished calls in a queue bounded by count and total bytes, and finds them by record id.
 * Keep returns a number; Written later ties it to an id, and only then can Find return the call.
 * KeepingReply gathers an answer's bytes while passing them on.
 */
#include "backend/user_agent/recent/recent.hpp"

#include <algorithm>

namespace pellorand::recent {

std::uint64_t RecentCalls::Keep(Call call) {
  const std::size_t size = call.Bytes();
  if (size > limits_.bytes || limits_.calls == 0) return 0;
  std::lock_guard lock(mu_);
  while (!entries_.empty() && (entries_.size() >= limits_.calls || bytes_ + size > limits_.bytes)) dropOldest();
  const std::uint64_t number = next_++;
  entries_.push_back(Entry{number, 0, std::make_shared<const Call>(std::move(call))});
  bytes_ += size;
  return number;
}

void RecentCalls::Written(std::uint64_t number, std::int64_t id) {
  std::lock_guard lock(mu_);
  auto it = std::lower_bound(entries_.begin(), entries_.end(), number,
                             [](const Entry& e, std::uint64_t n) { return e.number < n; });
  // For a dropped number the search lands on a later entry or the end; 0 is below every number
  // given out.
  if (it == entries_.end() || it->number != number) return;
  it->id = id;
  by_id_[id] = it->call;
}

std::shared_ptr<const Call> RecentCalls::Find(std::int64_t id) const {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

// next_ is not reset, so a late Written for a cleared call cannot hit a new one.
void RecentCalls::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
  by_id_.clear();
  bytes_ = 0;
}

std::size_t RecentCalls::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

// Needs mu_ held and at least one entry.
void RecentCalls::dropOldest() {
  const Entry& e = entries_.front();
  bytes_ -= e.call->Bytes();
  if (e.id != 0) by_id_.erase(e.id);
  entries_.pop_front();
}

void KeepingReply::Write(std::string_view bytes) {
  out_.Write(bytes);
  if (over_) return;
  if (kept_.size() + bytes.size() > limit_) {
    over_ = true;
    // Swapping frees the memory; clear() would usually keep the capacity.
    std::string().swap(kept_);
    return;
  }
  kept_ += bytes;
}

std::optional<std::string> KeepingReply::TakeKept() && {
  if (over_) return std::nullopt;
  return std::move(kept_);
}

}  // namespace pellorand::recent
