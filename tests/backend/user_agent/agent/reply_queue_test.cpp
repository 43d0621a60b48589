// The replies of a request on their way to its reader, who may be slow or waiting.
#include <gtest/gtest.h>

#include "gateway_fixture.hpp"

namespace pellorand::agent {
namespace {

using namespace testing_gateway;

// Every piece a reader takes, with what ended its reading and when.
struct Drained {
  std::vector<std::size_t> sizes;
  Error ended;
  std::chrono::steady_clock::duration took;
};

asio::awaitable<Drained> Drain(std::shared_ptr<ReplyQueue> q, std::chrono::milliseconds pause) {
  if (pause.count() > 0) co_await Sleep(pause);
  Drained d;
  const auto start = Clock::now();
  for (;;) {
    auto next = co_await q->Next();
    if (!next) {
      d.ended = next.error();
      d.took = Clock::now() - start;
      co_return d;
    }
    d.sizes.push_back(std::get<gateway::LLMResponse>(*next).Chunk.size());
  }
}

// The reader's limits, without a gateway: what was pushed comes out in order until the limit
// ends the wait; silence counts only while nothing waits unread; a reader who falls too far behind
// ends its request.
TEST(ReplyQueueTest, TheReadersLimits) {
  asio::thread_pool pool{1};
  const auto piece = [](std::size_t n) { return GatewayReply(gateway::LLMResponse{.Chunk = std::string(n, 'x'), .Streaming = true}); };
  struct Case {
    std::string name;
    std::size_t bytes_limit, count_limit;
    std::vector<std::size_t> pushed;
    std::vector<bool> taken;  // what each push returned
    std::chrono::milliseconds deadline, silence, pause;
    std::vector<std::size_t> read;
    Errc ended;
    std::chrono::milliseconds least;  // the reading lasted at least this
  };
  const std::vector<Case> cases = {
      {"deadline", 1 << 20, 16, {1, 2}, {true, true}, 200ms, 0ms, 0ms, {1, 2}, Errc::timeout, 150ms},
      {"silence after what waited unread", 1 << 20, 16, {3}, {true}, 0ms, 100ms, 300ms, {3}, Errc::timeout, 100ms},
      {"a reply alone passes the byte bound", 10, 16, {100}, {true}, 100ms, 0ms, 0ms, {100}, Errc::timeout, 0ms},
      {"bytes behind an unread reply", 10, 16, {100, 1}, {true, false}, 100ms, 0ms, 0ms, {}, Errc::caller_too_slow, 0ms},
      {"replies behind an unread one", 1 << 20, 1, {1, 1}, {true, false}, 100ms, 0ms, 0ms, {}, Errc::caller_too_slow, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = ReplyQueue::Make(pool.get_executor(), c.bytes_limit, c.count_limit);
    for (std::size_t i = 0; i < c.pushed.size(); ++i) EXPECT_EQ(q->Push(piece(c.pushed[i])), c.taken[i]) << i;
    if (c.deadline.count() > 0) q->EndAfter(c.deadline);
    if (c.silence.count() > 0) q->EndAfterSilence(c.silence);
    auto d = asio::co_spawn(pool, Drain(q, c.pause), asio::use_future).get();
    EXPECT_EQ(d.sizes, c.read);
    EXPECT_EQ(d.ended.Code(), c.ended) << d.ended.Text();
    EXPECT_GE(d.took, c.least);
  }
  pool.join();
}

// A reader whose coroutine is cancelled while it waits stops waiting at once.
TEST(ReplyQueueTest, ACancelledReaderStopsWaiting) {
  asio::thread_pool pool{1};
  auto q = ReplyQueue::Make(pool.get_executor(), 1 << 20, 16);
  asio::cancellation_signal cancel;
  auto waiting = asio::co_spawn(pool, Drain(q, 0ms), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ASSERT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  asio::post(pool, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get().ended.Code(), Errc::canceled);
  pool.join();
}

// A reader far behind who still reads is waited for, so that however fast the replies come, it
// gets every one; one who stopped reading is waited for only as long as the patience given.
TEST(ReplyQueueTest, TheClientWaitsForAReaderWhoReadsAndNotForOneWhoStopped) {
  asio::thread_pool pool{2};
  const auto piece = [] { return GatewayReply(gateway::LLMResponse{.Chunk = std::string(100, 'x'), .Streaming = true}); };
  constexpr std::size_t kPieces = 100;  // ten times what may wait unread
  auto q = ReplyQueue::Make(pool.get_executor(), 1000, 4096);
  auto client = asio::co_spawn(
      asio::make_strand(pool),
      [&]() -> asio::awaitable<std::size_t> {
        std::size_t refused = 0;
        for (std::size_t i = 0; i < kPieces; ++i) {
          if (!q->Push(piece())) ++refused;
          if (q->Behind()) co_await q->Room(2s);
        }
        co_return refused;
      },
      asio::use_future);
  auto reader = asio::co_spawn(
      asio::make_strand(pool),
      [&]() -> asio::awaitable<std::size_t> {
        std::size_t read = 0;
        while (read < kPieces) {
          co_await Sleep(1ms);
          if (!co_await q->Next()) break;
          ++read;
        }
        co_return read;
      },
      asio::use_future);
  EXPECT_EQ(client.get(), 0u);
  EXPECT_EQ(reader.get(), kPieces);

  auto stopped = ReplyQueue::Make(pool.get_executor(), 1000, 4096);
  while (!stopped->Behind()) ASSERT_TRUE(stopped->Push(piece()));
  const auto start = Clock::now();
  asio::co_spawn(asio::make_strand(pool), stopped->Room(200ms), asio::use_future).get();
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_FALSE(stopped->Behind()) << "waited for again";
  pool.join();
}

// Replies are queued for their reader without ever holding the gateway's reader back: a reader
// that falls further behind than its queue allows loses its request, and only that one.
TEST_F(GatewayTest, AReaderTooFarBehindIsEndedAlone) {
  testing::Simulator sim({"--chunks", "16", "--chunk-interval-ms", "30", "--quiet"});
  AddModel("echo", "sim", sim.Address());
  settings.reply_queue_bytes = 1000;  // a handful of pieces
  auto bridge = Bridge();
  const auto prompt = Request(Prompt("echo", "a b c d e f g h i j k l m n o p", true));
  auto slow = asio::co_spawn(asio::make_strand(pool), Relay(*bridge, prompt, 10s, 2s), asio::use_future);
  auto prompt_reader = asio::co_spawn(asio::make_strand(pool), Relay(*bridge, prompt, 10s, 0ms), asio::use_future);

  auto quick = prompt_reader.get();
  ASSERT_FALSE(quick.err) << quick.err.Text();
  ASSERT_FALSE(quick.ended) << quick.ended.Text();
  EXPECT_EQ(quick.StreamText(), "a b c d e f g h i j k l m n o p");
  auto late = slow.get();
  ASSERT_FALSE(late.err) << late.err.Text();
  EXPECT_EQ(late.ended.Text(), kCallerTooSlow);
  EXPECT_EQ(Logged("reply dropped: the caller reads too slowly, its request ends"), 1u) << logger->Text();
  // The ended stream's later pieces are dropped quietly, and it is let go with its last piece.
  auto client = GatewayOf(*bridge, sim.Address());
  ASSERT_TRUE(client);
  EXPECT_TRUE(Eventually([&] { return client->PendingCount() == 0; }, 10s));
  EXPECT_EQ(Logged("response not found"), 0u) << logger->Text();
}

// The queue's bound is on what waits for a slow reader: a reply larger than the bound still
// reaches a reader who is waiting for it.
TEST_F(GatewayTest, AWaitingReaderGetsAReplyLargerThanItsQueue) {
  testing::Simulator sim({"--oversize-bytes", "65536", "--quiet"});
  AddModel("echo", "sim", sim.Address());
  settings.reply_queue_bytes = 4096;
  auto bridge = Bridge();
  auto out = Send(*bridge, Request({{"model", "echo"}, {"sim_fault", "oversize"}}));
  ASSERT_FALSE(out.err) << out.err.Text();
  ASSERT_EQ(out.replies.size(), 1u) << out.ended.Text();
  ASSERT_TRUE(out.Response(0));
  EXPECT_GE(out.Response(0)->Content.size(), 65536u);
}

}  // namespace
}  // namespace pellorand::agent
