#pragma once
// The bodies of the most recent calls, in memory only: what the inspector's "copy as curl" and
// "re-run" repeat. The history on disk never holds a prompt or an answer; these end with the
// program, and the oldest go first.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/server/context.hpp"

namespace pellorand::recent {

struct Limits {
  // The calls a person looks back at from the inspector; bounded in bytes too, so that a few long
  // prompts or answers cannot make the program large.
  std::size_t calls = 100;
  std::size_t bytes = 16u << 20;
};

// One finished call as its caller made it and what it got back.
struct Call {
  std::string target;  // path and query as the caller sent them
  // The key the caller presented, so that a re-run is let in as the call was; never leaves the
  // program.
  std::string key;
  bool stream = false;
  std::string request;  // the caller's body
  std::string answer;   // what the caller got: the body, or the events of a stream
  std::size_t Bytes() const { return target.size() + key.size() + request.size() + answer.size(); }
};

class RecentCalls {
 public:
  explicit RecentCalls(Limits limits = {}) : limits_(limits) {}

  // Keeps a finished call, dropping the oldest beyond the limits; the number Written takes, or 0
  // when the call alone is beyond the byte limit (nothing is kept then).
  std::uint64_t Keep(Call call);
  // The history wrote the call numbered `number` as record `id`. A number no longer kept is ignored.
  void Written(std::uint64_t number, std::int64_t id);
  // The call recorded as `id`; null when its bodies are not kept (too old, too large, or from
  // before the program started).
  std::shared_ptr<const Call> Find(std::int64_t id) const;
  // Drops every call: the history was cleared, or the person logged out.
  void Clear();

  const Limits& limits() const { return limits_; }
  std::size_t Bytes() const;

 private:
  struct Entry {
    std::uint64_t number = 0;
    std::int64_t id = 0;  // 0 until the history wrote it
    std::shared_ptr<const Call> call;
  };
  void dropOldest();

  const Limits limits_;
  mutable std::mutex mu_;
  std::deque<Entry> entries_;  // oldest first, numbers ascending
  std::unordered_map<std::int64_t, std::shared_ptr<const Call>> by_id_;
  std::size_t bytes_ = 0;
  std::uint64_t next_ = 1;
};

// A reply that keeps a copy of what it passes on, up to `limit` bytes: the answer as the caller got it.
class KeepingReply final : public server::ReplyWriter {
 public:
  KeepingReply(server::ReplyWriter& out, std::size_t limit) : out_(out), limit_(limit) {}

  void SetStatus(int status) override { out_.SetStatus(status); }
  void SetHeader(std::string_view name, std::string_view value) override { out_.SetHeader(name, value); }
  void Write(std::string_view bytes) override;
  void Flush() override { out_.Flush(); }
  int Status() const override { return out_.Status(); }
  bool Written() const override { return out_.Written(); }
  std::size_t Unsent() const override { return out_.Unsent(); }
  boost::asio::awaitable<bool> Drained(std::size_t kept) override { return out_.Drained(kept); }
  boost::asio::awaitable<bool> Delivered() override { return out_.Delivered(); }

  // Everything written; none when it went beyond the limit.
  std::optional<std::string> TakeKept() &&;

 private:
  server::ReplyWriter& out_;
  const std::size_t limit_;
  std::string kept_;
  bool over_ = false;
};

}  // namespace pellorand::recent
