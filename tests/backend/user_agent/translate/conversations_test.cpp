// The recent conversations, held for previous_response_id and item_reference within their bounds.
#include "backend/user_agent/translate/conversations.hpp"

#include <gtest/gtest.h>

#include <new>

#include <boost/container/pmr/memory_resource.hpp>

#include "core/utils/json.hpp"

namespace pellorand::translate {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

bj::array Items(std::string_view text) { return json::Parse(text).value().get_array(); }

const auto kT0 = Conversations::Clock::time_point{} + 1000h;

TEST(Conversations, KeepsConversationsAndTheirOwnOutputItems) {
  Conversations c;
  {
    // The request's pooled storage goes away before anyone asks.
    auto items = json::Parse(R"([{"id":"in_1","role":"user","content":"q"},{"id":"msg_1","type":"message"}])",
                             {.pooled = true})
                     .value();
    c.Keep("resp_1", items.get_array(), 1, kT0);
  }
  auto kept = c.Conversation("resp_1", kT0);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 2u);
  EXPECT_EQ(kept->at(1).at("id"), "msg_1");
  ASSERT_TRUE(c.Item("msg_1", kT0));
  EXPECT_EQ(c.Item("msg_1", kT0)->at("type"), "message");
  EXPECT_FALSE(c.Item("in_1", kT0)) << "only a response's own output may be referred to";
  EXPECT_FALSE(c.Conversation("resp_2", kT0));
  EXPECT_FALSE(c.Item("nope", kT0));
}

TEST(Conversations, ForgetTheOldestBeyondEachBound) {
  struct Case {
    const char* name;
    ConversationLimits limits;
    Conversations::Clock::duration second_after;
    Conversations::Clock::duration asked_after;
    bool first_kept, second_kept;
  };
  const Case cases[] = {
      {"within bounds", {}, 1s, 2s, true, true},
      {"count", {.max_count = 1}, 1s, 2s, false, true},
      {"age, when asked", {.max_age = 10s}, 5s, 12s, false, true},
      {"age, all of it", {.max_age = 10s}, 5s, 20s, false, false},
      {"bytes", {.max_bytes = 600}, 1s, 2s, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conversations store(c.limits);
    // About 400 bytes each as held, with their record: more than half the byte bound.
    store.Keep("resp_1", Items(R"([{"id":"msg_1","content":"aaaaaaaaaa"}])"), 1, kT0);
    store.Keep("resp_2", Items(R"([{"id":"msg_2","content":"bbbbbbbbbb"}])"), 1, kT0 + c.second_after);
    const auto asked = kT0 + c.asked_after;
    EXPECT_EQ(store.Conversation("resp_1", asked).has_value(), c.first_kept);
    EXPECT_EQ(store.Item("msg_1", asked).has_value(), c.first_kept);
    EXPECT_EQ(store.Conversation("resp_2", asked).has_value(), c.second_kept);
    EXPECT_EQ(store.Item("msg_2", asked).has_value(), c.second_kept);
  }
}

// Counts what a value's storage asks of the heap, block by block.
class CountingResource final : public boost::container::pmr::memory_resource {
 public:
  std::size_t bytes = 0;
  std::size_t blocks = 0;

 private:
  void* do_allocate(std::size_t n, std::size_t align) override {
    bytes += n;
    ++blocks;
    return ::operator new(n, std::align_val_t(align));
  }
  void do_deallocate(void* p, std::size_t, std::size_t align) override { ::operator delete(p, std::align_val_t(align)); }
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }
};

// The store's bound holds only if it counts what a conversation holds: many small items cost their
// blocks and keys far more than their texts (4,000 one-letter messages per call once held 108 MiB
// under a 64 MiB bound).
TEST(Conversations, HeldBytesCountsWhatIsHeld) {
  std::string many = "[";
  for (int i = 0; i < 4000; ++i) many += std::string(i ? "," : "") + R"({"type":"message","role":"user","content":"x"})";
  many += "]";
  const std::string long_text = R"([{"type":"message","content":")" + std::string(100000, 'a') + R"("}])";
  for (const std::string& text : {many, long_text}) {
    CountingResource counted;
    const bj::value held(json::Parse(text).value(), bj::storage_ptr(&counted));
    // Each block costs the allocator at least 16 bytes of its own beyond what was asked.
    const std::size_t real = sizeof(bj::value) + counted.bytes + 16 * counted.blocks;
    EXPECT_GE(HeldBytes(held), real) << text.substr(0, 60);
    EXPECT_LE(HeldBytes(held), 2 * real) << text.substr(0, 60);
  }
}

TEST(Conversations, AnItemMadeAgainBelongsToItsLatestResponse) {
  Conversations store({.max_count = 2});
  store.Keep("resp_1", Items(R"([{"id":"msg_x","v":1}])"), 1, kT0);
  store.Keep("resp_2", Items(R"([{"id":"msg_x","v":2}])"), 1, kT0);
  store.Keep("resp_3", Items(R"([{"id":"msg_3"}])"), 1, kT0);  // resp_1 goes
  ASSERT_TRUE(store.Item("msg_x", kT0));
  EXPECT_EQ(store.Item("msg_x", kT0)->at("v"), 2);
}

}  // namespace
}  // namespace pellorand::translate
