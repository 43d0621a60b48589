// The recent calls' bodies: bounded by count and by bytes, the oldest going first, found by the id
// their record got.
#include <string>

#include <gtest/gtest.h>

#include "backend/user_agent/recent/recent.hpp"

namespace pellorand::recent {
namespace {

Call Sized(std::size_t request, std::size_t answer = 0) {
  return Call{.target = "", .key = "", .stream = false, .request = std::string(request, 'q'),
              .answer = std::string(answer, 'a')};
}

// Keeps each call and writes it as record 100 + its number.
std::uint64_t KeepWritten(RecentCalls& kept, Call c) {
  const auto n = kept.Keep(std::move(c));
  if (n != 0) kept.Written(n, 100 + static_cast<std::int64_t>(n));
  return n;
}

TEST(RecentCalls, TheOldestGoBeyondEitherLimit) {
  struct Case {
    const char* name;
    Limits limits;
    std::vector<std::size_t> sizes;  // each call's request bytes, in order
    std::vector<bool> found;         // whether each is found afterwards
  };
  const Case cases[] = {
      {"count", {.calls = 2, .bytes = 1000}, {10, 10, 10}, {false, true, true}},
      {"bytes", {.calls = 10, .bytes = 100}, {40, 40, 40}, {false, true, true}},
      {"a large one pushes out several", {.calls = 10, .bytes = 100}, {30, 30, 30, 90}, {false, false, false, true}},
      {"exactly at the byte limit", {.calls = 10, .bytes = 100}, {50, 50}, {true, true}},
      {"alone beyond the byte limit: not kept, nothing dropped", {.calls = 10, .bytes = 100}, {40, 101}, {true, false}},
      {"none kept at all", {.calls = 0, .bytes = 100}, {1}, {false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecentCalls kept(c.limits);
    std::vector<std::uint64_t> numbers;
    for (auto size : c.sizes) numbers.push_back(KeepWritten(kept, Sized(size)));
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      const auto n = numbers[i];
      const bool found = n != 0 && kept.Find(100 + static_cast<std::int64_t>(n)) != nullptr;
      EXPECT_EQ(found, c.found[i]) << "call " << i;
      if (found) bytes += c.sizes[i];
    }
    EXPECT_EQ(kept.Bytes(), bytes);
    EXPECT_LE(kept.Bytes(), c.limits.bytes);
  }
}

TEST(RecentCalls, FoundByTheRecordIdOnceWritten) {
  RecentCalls kept;
  const auto first = kept.Keep(Call{.target = "/v1/chat/completions", .key = "sk-1", .stream = true,
                                    .request = R"({"model":"echo"})", .answer = "data: [DONE]\n\n"});
  const auto second = kept.Keep(Sized(3));
  ASSERT_NE(first, 0u);
  ASSERT_NE(first, second);
  // Not written yet (or never: the history dropped it): no record finds it.
  EXPECT_EQ(kept.Find(7), nullptr);
  // Batches may be written in any order of numbers.
  kept.Written(second, 8);
  kept.Written(first, 7);
  auto call = kept.Find(7);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->request, R"({"model":"echo"})");
  EXPECT_EQ(call->answer, "data: [DONE]\n\n");
  EXPECT_TRUE(call->stream);
  EXPECT_EQ(kept.Find(8)->request, "qqq");
  // A number already dropped is ignored.
  kept.Clear();
  kept.Written(first, 9);
  EXPECT_EQ(kept.Find(9), nullptr);
  EXPECT_EQ(kept.Find(7), nullptr);
  EXPECT_EQ(kept.Bytes(), 0u);
}

// A reply that only counts what passes through.
class CountingReply final : public server::ReplyWriter {
 public:
  void SetStatus(int s) override { status_ = s; }
  void SetHeader(std::string_view, std::string_view) override {}
  void Write(std::string_view b) override { body += b; }
  void Flush() override {}
  int Status() const override { return status_; }
  bool Written() const override { return !body.empty(); }
  std::size_t Unsent() const override { return 0; }
  boost::asio::awaitable<bool> Drained(std::size_t) override { co_return true; }
  boost::asio::awaitable<bool> Delivered() override { co_return true; }
  std::string body;

 private:
  int status_ = 200;
};

TEST(KeepingReply, PassesEverythingOnAndKeepsItUpToTheLimit) {
  for (const std::size_t limit : {std::size_t{0}, std::size_t{5}, std::size_t{6}, std::size_t{100}}) {
    SCOPED_TRACE(limit);
    CountingReply out;
    KeepingReply reply(out, limit);
    reply.SetStatus(400);
    reply.Write("abc");
    reply.Write("");
    reply.Write("def");
    EXPECT_EQ(out.body, "abcdef");
    EXPECT_EQ(reply.Status(), 400);
    auto kept = std::move(reply).TakeKept();
    if (limit >= 6) {
      EXPECT_EQ(kept, "abcdef");
    } else {
      EXPECT_FALSE(kept.has_value());
    }
  }
}

}  // namespace
}  // namespace pellorand::recent
