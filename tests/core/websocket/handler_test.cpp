// The message loop over real connections: a raw-socket peer that sends exact bytes, and a Beast
// server.
#include "core/websocket/handler.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/utils/async.hpp"
#include "core/websocket/connection.hpp"
#include "peers.hpp"

namespace pellorand::websocket {
namespace {

namespace asio = boost::asio;
using namespace testing;
using namespace std::chrono_literals;

// Builds the body of a close frame: the status code as two bytes, high byte first, then the
// reason. 1001 is 0x03E9, so closePayload(1001, "bye") gives the bytes 03 E9 followed by "bye".
std::string closePayload(int code, const std::string& reason) {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + reason;
}

// Coroutines run on pool_ while the test body stays on its own thread and blocks on futures, so a
// blocking get() in a test does not hold up the loop it waits for.
class HandlerTest : public ::testing::Test {
 protected:
  // Joining the pool waits for outstanding work, and a pending read on an open connection is such
  // work. The connections are therefore closed first; joining before that could block for good.
  ~HandlerTest() override {
    for (auto& c : conns_) (void)c->Close();
    pool_.join();
  }

  // Blocks until the dial ends. A failure is recorded as a test failure and returned as nullptr,
  // so callers check the pointer before they use it. A successful connection is also kept in
  // conns_ so that the destructor can close it.
  std::shared_ptr<WSConnection> dial(const std::string& url) {
    // co_spawn needs a default-constructible result.
    auto dialed = [](asio::any_io_executor ex, std::string url, std::shared_ptr<logging::Logger> logger)
        -> asio::awaitable<std::pair<std::shared_ptr<WSConnection>, Error>> {
      DialSettings settings;
      auto r = co_await Dial(ex, std::move(url), std::move(settings), std::move(logger));
      if (!r.ok()) co_return std::pair{nullptr, r.error()};
      co_return std::pair{*r, Error{}};
    };
    auto [conn, err] = Start(ex(), dialed(ex(), url, logger_)).get();
    // An Error tests true when it holds a failure; the default-made Error{} in the success pair
    // tests false.
    if (err) {
      ADD_FAILURE() << "dial " << url << ": " << err.Text();
      return nullptr;
    }
    conns_.push_back(conn);
    return conn;
  }

  // Serves a new connection to url and returns the loop's result.
  Error serve(Handler& handler, const std::string& url, std::chrono::milliseconds limit = 10s) {
    auto conn = dial(url);
    if (!conn) return Error("no connection");
    auto done = Start(ex(), handler.HandleConnection(conn));
    // The coroutine uses handler, which is a local of the calling test. After a timeout the loop
    // is stopped and then waited for, so it cannot outlive the handler it refers to.
    if (done.wait_for(limit) != std::future_status::ready) {
      handler.Stop();
      (void)done.get();
      return Error("HandleConnection did not return");
    }
    return done.get();
  }

  asio::any_io_executor ex() { return pool_.get_executor(); }

  asio::thread_pool pool_{2};
  // Tests that loop over cases replace this with a fresh logger, so that entry counts start from
  // zero in each case.
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  std::vector<std::shared_ptr<WSConnection>> conns_;
};

TEST_F(HandlerTest, CallbacksRunInFrameOrderAndPingsAreEchoed) {
  // Everything arrives in the write that carries the handshake response: the reader must take
  // the bytes read past the response as the first frames.
  RawPeer peer([](int) {
    // The first byte of a frame is the final-fragment bit 0x80 plus the opcode: 1 text, 2 binary,
    // 8 close, 9 ping, 10 pong and 0 continuation. 0x01 opens a text message without finishing it
    // and 0x80 ends it, so "hel" and "lo" arrive as one message with the ping "mid" between them.
    return Frame(0x81, "a") + Frame(0x89, "abc") + Frame(0x82, "b") + Frame(0x8A, "q") + Frame(0x01, "hel") +
           Frame(0x89, "mid") + Frame(0x80, "lo") + Frame(0x82, "") + Frame(0x88, closePayload(1001, "bye"));
  });
  Events events;
  Handler handler(logger_);
  handler.SetPingInterval(0s);  // no pings of our own: the peer checks every frame we send
  handler.OnText([&](std::string p) -> asio::awaitable<void> {
    events.Add("text:" + p);
    co_return;
  });
  handler.OnBinary([&](std::string p) -> asio::awaitable<void> {
    events.Add("binary:" + p);
    co_return;
  });
  handler.OnPing([&](std::string_view p) { events.Add("ping:" + std::string(p)); });
  handler.OnPong([&](std::string_view p) { events.Add("pong:" + std::string(p)); });
  handler.OnClose([&](std::string_view p) { events.Add("close:" + std::string(p)); });

  Error err = serve(handler, peer.Url());
  EXPECT_EQ(err.Text(), "connection closed");
  // "ping:mid" comes before "text:hello" because a control frame inside a fragmented message is
  // delivered at once, while the text waits for its last fragment. An empty binary message still
  // reaches its callback.
  EXPECT_EQ(events.Get(), (std::vector<std::string>{"text:a", "ping:abc", "binary:b", "pong:q", "ping:mid",
                                                    "text:hello", "binary:", "close:" + closePayload(1001, "bye")}));

  auto closed = logger_->Entries("connection closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].at("code").as_int64(), 1001);
  EXPECT_EQ(closed[0].at("reason").as_string(), "bye");
  EXPECT_EQ(closed[0].at("side").as_string(), "client");
  EXPECT_EQ(closed[0].at("remote").as_string(), "127.0.0.1:" + std::to_string(peer.Port()));
  EXPECT_EQ(logger_->Count("start handling connection"), 1u);
  EXPECT_EQ(logger_->Count("stop handling connection"), 1u);

  // Each ping was answered with a masked pong carrying its payload, in order, after onPing ran.
  ASSERT_TRUE(Eventually([&] { return peer.FramesFrom(0).size() >= 3; })) << peer.FramesFrom(0).size();
  auto frames = peer.FramesFrom(0);
  EXPECT_EQ(frames[0].opcode, 10);
  EXPECT_EQ(frames[0].payload, "abc");
  EXPECT_TRUE(frames[0].masked);
  EXPECT_EQ(frames[1].opcode, 10);
  EXPECT_EQ(frames[1].payload, "mid");
  // The protocol library answers the peer's close frame with its own.
  EXPECT_EQ(frames[2].opcode, 8);
}

TEST_F(HandlerTest, PeerCloseFrameIsLoggedWithCodeAndReason) {
  struct Case {
    std::string name;
    std::string payload;
    int code;
    std::string reason;
  };
  // An empty close payload carries no code, and the log is expected to show 1000 for it. The
  // literal is split before "bye" because b is a hex digit and would otherwise be taken into the
  // \xE9 escape.
  const std::vector<Case> cases = {
      {"empty payload", "", 1000, ""},
      {"code and reason", "\x03\xE9"
                          "bye",
       1001, "bye"},
      {"code only", closePayload(4000, ""), 4000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger_ = std::make_shared<RecordingLogger>();
    RawPeer peer([&](int) { return Frame(0x88, c.payload); });
    Handler handler(logger_);
    Error err = serve(handler, peer.Url());
    EXPECT_EQ(err.Text(), "connection closed");
    auto closed = logger_->Entries("connection closed");
    ASSERT_EQ(closed.size(), 1u) << logger_->Dump();
    EXPECT_EQ(closed[0].at("@level").as_string(), "info");
    EXPECT_EQ(closed[0].at("code").as_int64(), c.code);
    EXPECT_EQ(closed[0].at("reason").as_string(), c.reason);
  }
}

// Frames that break RFC 6455 end the connection with a logged read error; nothing reaches a
// callback after them and nothing crashes.
TEST_F(HandlerTest, ProtocolViolationsEndTheConnection) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // a part of the logged error
  };
  // 0xC1 sets a reserved bit beside the final bit, 0x83 uses the unassigned opcode 3, and 0x09 is
  // a ping without its final bit. 126 bytes is one more than a control frame may carry. The size
  // limit case sends only a header that announces 64 << 20 = 67108864 bytes, so the refusal has to
  // come from the announced length.
  const std::vector<Case> cases = {
      {"masked frame from the server", Frame(0x81, "hi", 0x01020304u), "was masked"},
      {"reserved bits without an extension", Frame(0xC1, "hi"), "reserved bits"},
      {"reserved opcode", Frame(0x83, "hi"), "illegal opcode"},
      {"control frame longer than 125 bytes", Frame(0x89, std::string(126, 'x')), "control frame size"},
      {"fragmented control frame", Frame(0x09, "x"), "control frame was fragmented"},
      {"continuation without a start", Frame(0x80, "hi"), "continuation frame was unexpected"},
      {"data frame inside a fragmented message", Frame(0x01, "a") + Frame(0x81, "b"), "data frame was unexpected"},
      {"message over the size limit", FrameHeader(0x82, std::uint64_t{64} << 20), "exceeded the locally configured limit"},
      {"close frame with a one-byte payload", Frame(0x88, "x"), "close frame payload size"},
      {"text that is not UTF-8", Frame(0x81, "\xff\xfe"), "not valid utf8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger_ = std::make_shared<RecordingLogger>();
    // The valid text frame sent after the bad bytes is the probe: if the loop read on, "after"
    // would show up in events.
    RawPeer peer([&](int) { return c.bytes + Frame(0x81, "after"); });
    Handler handler(logger_);
    Events events;
    handler.OnText([&](std::string p) -> asio::awaitable<void> {
      events.Add(p);
      co_return;
    });
    Error err = serve(handler, peer.Url());
    // Only a part of the message is compared, while the logged error below must equal the returned
    // one in full.
    EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
    auto failed = logger_->Entries("read message failed");
    ASSERT_EQ(failed.size(), 1u) << logger_->Dump();
    EXPECT_EQ(failed[0].at("@level").as_string(), "error");
    EXPECT_EQ(failed[0].at("error").as_string(), err.Text());
    EXPECT_TRUE(events.Get().empty());
  }
}

TEST_F(HandlerTest, PingPayloadIsTheCounterInLeb128) {
  // The low seven bits go first, and the high bit marks that more follow. 300 is 2 * 128 + 44, so
  // the first byte is 44 | 0x80 = 0xAC and the second is 2; zeros fill up to eight bytes. The
  // explicit length 8 is needed because the literal would otherwise end at its first zero byte.
  EXPECT_EQ(PingPayload(1), std::string("\x01\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(PingPayload(128), std::string("\x80\x01\0\0\0\0\0\0", 8));
  EXPECT_EQ(PingPayload(300), std::string("\xAC\x02\0\0\0\0\0\0", 8));

  BeastServer server;
  Handler handler(logger_);
  handler.SetPingInterval(20ms);
  // Setting the interval also sets the pong timeout, here to twice the interval.
  EXPECT_EQ(handler.Settings().pong_timeout, 40ms);
  auto conn = dial(server.Url());
  ASSERT_TRUE(conn);
  auto done = Start(ex(), handler.HandleConnection(conn));
  ASSERT_TRUE(Eventually([&] { return server.Snapshot(0).pings.size() >= 3; }));
  handler.Stop();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << logger_->Dump();
  // Stop is a normal end, so the returned Error is empty.
  EXPECT_FALSE(done.get());
  auto pings = server.Snapshot(0).pings;
  // The counter starts at 1, so the ping at index 0 carries PingPayload(1).
  for (std::size_t i = 0; i < pings.size(); ++i) EXPECT_EQ(pings[i], PingPayload(i + 1)) << i;
}

TEST_F(HandlerTest, StopEndsAnIdleConnectionWithoutError) {
  BeastServer server;
  Handler handler(logger_);
  auto conn = dial(server.Url());
  ASSERT_TRUE(conn);
  auto done = Start(ex(), handler.HandleConnection(conn));
  // Waiting for this entry makes sure the loop has started, so that Stop is tested on a running
  // connection and not on one that has yet to begin.
  ASSERT_TRUE(logger_->WaitFor("start handling connection"));
  handler.Stop();
  handler.Stop();  // a second stop is harmless
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(done.get());
  EXPECT_EQ(logger_->Count("read message failed"), 0u) << logger_->Dump();

  // A connection served after the stop ends before any of its frames is read.
  RawPeer peer([](int) { return Frame(0x81, "early"); });
  Events events;
  handler.OnText([&](std::string p) -> asio::awaitable<void> {
    events.Add(p);
    co_return;
  });
  EXPECT_FALSE(serve(handler, peer.Url()));
  EXPECT_TRUE(events.Get().empty());
}

TEST_F(HandlerTest, OwnerCancellationEndsTheLoopWithContextCanceled) {
  BeastServer server;
  auto ctx = std::make_shared<Signal>();
  Handler handler(logger_, ctx);
  auto conn = dial(server.Url());
  ASSERT_TRUE(conn);
  auto done = Start(ex(), handler.HandleConnection(conn));
  ASSERT_TRUE(logger_->WaitFor("start handling connection"));
  // Raising the owner's signal ends the loop with an error, unlike Handler::Stop, after which the
  // result is empty.
  ctx->Raise();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(done.get().Text(), "context canceled");
}

TEST_F(HandlerTest, FailureInACallbackIsCaughtAndLogged) {
  struct Case {
    std::string name;
    std::string frame;
  };
  const std::vector<Case> cases = {{"text callback", Frame(0x81, "boom")}, {"ping callback", Frame(0x89, "boom")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger_ = std::make_shared<RecordingLogger>();
    // The binary frame shows whether the loop goes on after the failure: "next" must not reach
    // OnBinary.
    RawPeer peer([&](int) { return c.frame + Frame(0x82, "next"); });
    Handler handler(logger_);
    Events events;
    handler.OnText([](std::string p) -> asio::awaitable<void> {
      throw std::runtime_error(p);
      // Never reached, but it makes the lambda a coroutine. Without it the lambda would be a plain
      // function that throws when called, not when its result is awaited.
      co_return;
    });
    // The ping callback is a plain function, so this exception leaves the call itself and covers a
    // different path from the text callback.
    handler.OnPing([](std::string_view p) { throw std::runtime_error(std::string(p)); });
    handler.OnBinary([&](std::string p) -> asio::awaitable<void> {
      events.Add(p);
      co_return;
    });
    // The exception does not come back as an error of the loop; the log entry checked below is
    // what tells of it.
    EXPECT_FALSE(serve(handler, peer.Url()));
    auto panics = logger_->Entries("panic recovered in HandleConnection");
    ASSERT_EQ(panics.size(), 1u) << logger_->Dump();
    EXPECT_EQ(panics[0].at("error").as_string(), "boom");
    EXPECT_EQ(panics[0].at("side").as_string(), "client");
    EXPECT_TRUE(events.Get().empty());
    EXPECT_EQ(logger_->Count("stop handling connection"), 1u);
  }
}

// The reader awaits each callback before reading on, so a slow owner holds the peer back and
// messages never overtake each other.
TEST_F(HandlerTest, MessageCallbacksAreAwaitedOneAtATime) {
  BeastServer server;
  Handler handler(logger_);
  Events events;
  int active = 0;
  int most_active = 0;
  handler.OnText([&](std::string p) -> asio::awaitable<void> {
    // If a second callback started while the first was in its sleep, active would reach 2 and
    // most_active would keep that value.
    most_active = std::max(most_active, ++active);
    co_await SleepFor(2ms);
    events.Add(p);
    --active;
  });
  auto conn = dial(server.Url());
  ASSERT_TRUE(conn);
  auto done = Start(ex(), handler.HandleConnection(conn));
  // BeastServer::Send ignores an index that has no session yet, so the connection must be counted
  // before the first message is sent.
  ASSERT_TRUE(Eventually([&] { return server.Connections() == 1; }));
  std::vector<std::string> sent;
  for (int i = 0; i < 30; ++i) {
    sent.push_back("m" + std::to_string(i));
    server.Send(0, true, sent.back());
  }
  // All 30 messages must have been handled before the stop, or the loop could end with some of
  // them unread.
  ASSERT_TRUE(events.WaitSize(sent.size()));
  handler.Stop();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(done.get());
  EXPECT_EQ(events.Get(), sent);
  EXPECT_EQ(most_active, 1);
}

TEST_F(HandlerTest, ConnectionRefusesWritesAfterClose) {
  BeastServer server(/*echo=*/true);
  auto conn = dial(server.Url());
  ASSERT_TRUE(conn);
  EXPECT_FALSE(Start(ex(), conn->WriteMessage(Opcode::Binary, "one")).get());
  // A ping of 126 bytes is refused with an error, and the connection stays usable until Close.
  EXPECT_EQ(Start(ex(), conn->WriteMessage(Opcode::Ping, std::string(126, 'x'))).get().Text(),
            "control frame payload longer than 125 bytes");
  EXPECT_FALSE(conn->Close());
  EXPECT_TRUE(conn->IsClosed());
  // Closing twice is allowed, and the second call reports no error either.
  EXPECT_FALSE(conn->Close());
  EXPECT_EQ(conn->Send(Opcode::Binary, "two").Text(), "use of closed network connection");
  EXPECT_EQ(Start(ex(), conn->WriteMessage(Opcode::Binary, "three")).get().Text(), "use of closed network connection");
  // Once the server has seen the connection end, no further message can be recorded, so finding
  // just "one" shows that the two refused writes sent nothing.
  ASSERT_TRUE(Eventually([&] { return server.Snapshot(0).ended; }));
  auto got = server.Snapshot(0).messages;
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, "one");
}

}  // namespace
}  // namespace pellorand::websocket
