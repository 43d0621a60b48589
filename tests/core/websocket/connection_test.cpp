// One connection against real peers on loopback: a raw-socket peer that sends exact bytes, and a
// Beast server.
#include "core/websocket/connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connection_fixture.hpp"
#include "core/utils/text.hpp"

namespace pellorand::websocket {
namespace {

namespace asio = boost::asio;
using namespace testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string closePayload(int code, const std::string& reason) {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + reason;
}

// A loopback port with nothing listening on it.
std::uint16_t refusedPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

class ConnectionTest : public ConnectionFixture {
 protected:
  // Every message up to the error that ends the reads.
  std::pair<std::vector<std::string>, Error> readAll(const Conn& c, std::chrono::milliseconds limit = 10s) {
    std::vector<std::string> got;
    for (int i = 0; i < 1000; ++i) {
      auto m = read(c, limit);
      if (!m) return {got, m.error()};
      got.push_back(std::move(m).value());
    }
    return {got, Error("reads did not end")};
  }

  static DialSettings quiet() {
    DialSettings s;
    s.header = {{"X-Client-Id", "42"}};
    s.ping_interval = 0s;  // no pings of our own: the peer checks every frame we send
    return s;
  }
};

TEST_F(ConnectionTest, ReadsWholeDataMessagesAndAnswersPings) {
  // Everything arrives in the write that carries the handshake response: the reader must take
  // the bytes read past the response as the first frames.
  RawPeer peer([](int) {
    return Frame(0x81, "a") + Frame(0x89, "abc") + Frame(0x82, "b") + Frame(0x8A, "q") + Frame(0x01, "hel") +
           Frame(0x89, "mid") + Frame(0x80, "lo") + Frame(0x82, "") + Frame(0x88, closePayload(1001, "bye"));
  });
  auto c = dial(peer.Url(), quiet());
  ASSERT_TRUE(c.ws);
  EXPECT_EQ(c.ws->RemoteAddr(), "127.0.0.1:" + std::to_string(peer.Port()));
  auto [got, err] = readAll(c);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "hello", ""}));
  EXPECT_EQ(err.Text(), "connection closed");

  auto closed = logger_->Entries("connection closed");
  ASSERT_EQ(closed.size(), 1u) << logger_->Dump();
  EXPECT_EQ(closed[0].at("@level").as_string(), "info");
  EXPECT_EQ(closed[0].at("code").as_int64(), 1001);
  EXPECT_EQ(closed[0].at("reason").as_string(), "bye");
  EXPECT_EQ(closed[0].at("side").as_string(), "client");
  EXPECT_EQ(closed[0].at("remote").as_string(), c.ws->RemoteAddr());

  const std::string request = peer.RequestOf(0);
  EXPECT_EQ(request.rfind("GET /raw HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("X-Client-Id: 42\r\n"), std::string::npos) << request;
  // Each ping was answered with a masked pong carrying its payload, in order, then the peer's
  // close frame with our own; nothing else was sent.
  ASSERT_TRUE(Eventually([&] { return peer.FramesFrom(0).size() >= 3; })) << peer.FramesFrom(0).size();
  auto frames = peer.FramesFrom(0);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].opcode, 10);
  EXPECT_EQ(frames[0].payload, "abc");
  EXPECT_EQ(frames[1].opcode, 10);
  EXPECT_EQ(frames[1].payload, "mid");
  EXPECT_EQ(frames[2].opcode, 8);
  for (const auto& f : frames) EXPECT_TRUE(f.masked && f.fin);
}

TEST_F(ConnectionTest, PeerCloseFrameIsLoggedWithCodeAndReason) {
  struct Case {
    std::string name;
    std::string payload;
    int code;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"empty payload", "", 1000, ""},
      {"code and reason", closePayload(1001, "going away"), 1001, "going away"},
      {"code only", closePayload(4000, ""), 4000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger_ = std::make_shared<RecordingLogger>();
    RawPeer peer([&](int) { return Frame(0x88, c.payload); });
    auto conn = dial(peer.Url(), quiet());
    ASSERT_TRUE(conn.ws);
    auto m = read(conn);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Code(), Errc::connection_closed);
    EXPECT_EQ(m.error().Text(), "connection closed");
    auto closed = logger_->Entries("connection closed");
    ASSERT_EQ(closed.size(), 1u) << logger_->Dump();
    EXPECT_EQ(closed[0].at("code").as_int64(), c.code);
    EXPECT_EQ(closed[0].at("reason").as_string(), c.reason);
  }
}

// Frames that break RFC 6455 end the read with an error; nothing after them is read.
TEST_F(ConnectionTest, ProtocolViolationsEndARead) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // a part of the read's error
  };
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
    RawPeer peer([&](int) { return c.bytes + Frame(0x81, "after"); });
    auto conn = dial(peer.Url(), quiet());
    ASSERT_TRUE(conn.ws);
    auto m = read(conn);
    ASSERT_FALSE(m) << *m;
    EXPECT_NE(m.error().Text().find(c.error), std::string::npos) << m.error().Text();
    EXPECT_EQ(m.error().Text(), LowerFirst(m.error().Text()));
  }
}

// A peer that neither answers our close frame nor hangs up holds a read for close_timeout, not
// for as long as it likes.
TEST_F(ConnectionTest, ClosingHandshakeIsBounded) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // empty: any error
  };
  const std::vector<Case> cases = {
      {"after a protocol violation", Frame(0x81, "hi", 0x01020304u), ""},
      {"after the peer's close frame", Frame(0x88, closePayload(1000, "")), "connection closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer([&](int) { return c.bytes; }, /*hold=*/60s, /*deaf=*/true);
    DialSettings s = quiet();
    s.close_timeout = 300ms;
    auto conn = dial(peer.Url(), s);
    ASSERT_TRUE(conn.ws);
    const auto start = Clock::now();
    auto m = read(conn, 30s);
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().Text(), "read did not end");
    if (!c.error.empty()) {
      EXPECT_EQ(m.error().Text(), c.error);
    }
    EXPECT_LT(Clock::now() - start, 10s);
  }
}

TEST_F(ConnectionTest, DialThatNeverCompletesIsBoundedAndCloseEndsIt) {
  // The kernel completes the TCP handshake from the backlog; no one ever answers the upgrade.
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string url = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";
  DialSettings s;
  s.dial_timeout = 200ms;
  auto bounded = make(url, s);
  ASSERT_TRUE(bounded.ws);
  const auto start = Clock::now();
  EXPECT_EQ(open(bounded).Text(), "dial " + url + ": timed out after 0.2s");
  EXPECT_LT(Clock::now() - start, 10s);

  asio::ip::tcp::acceptor other(io, {asio::ip::make_address("127.0.0.1"), 0});
  other.non_blocking(true);
  const std::string other_url = "ws://127.0.0.1:" + std::to_string(other.local_endpoint().port()) + "/";
  auto closed = make(other_url);
  ASSERT_TRUE(closed.ws);
  auto opening = Start(closed.strand, closed.ws->Open());
  // Once the TCP connection is up, the dial waits for an answer that never comes.
  asio::ip::tcp::socket accepted(io);
  ASSERT_TRUE(Eventually([&] {
    boost::system::error_code ec;
    other.accept(accepted, ec);
    return !ec;
  }));
  close(closed);
  ASSERT_EQ(opening.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(opening.get().Text(), "dial " + other_url + ": canceled");
  // Closed is for good: it never dials again.
  EXPECT_EQ(open(closed).Text(), "dial " + other_url + ": canceled");
}

TEST_F(ConnectionTest, BadAddressesAndHeaderLinesAreRefused) {
  struct Case {
    std::string url;
    Header header;
    std::string error;  // a part of the error
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:1/", {}, "parse address http://127.0.0.1:1/: scheme must be ws or wss"},
      {"not a url", {}, "parse address not a url"},
      {"ws:///path", {}, "parse address ws:///path: no host"},
      {"ws://127.0.0.1:1/", {{"X-Bad", "a\r\nInjected: yes"}}, "invalid value of handshake header X-Bad"},
      {"ws://127.0.0.1:1/", {{"X Bad", "a"}}, "invalid handshake header name X Bad"},
      {"ws://127.0.0.1:1/", {{"X-Bad:", "a"}}, "invalid handshake header name X-Bad:"},
  };
  for (const auto& c : cases) {
    DialSettings s;
    s.header = c.header;
    auto made = NewConnection(asio::make_strand(pool_), c.url, s, logger_);
    ASSERT_FALSE(made) << c.url;
    EXPECT_NE(made.error().Text().find(c.error), std::string::npos) << made.error().Text();
  }

  const auto port = std::to_string(refusedPort());
  auto refused = make("ws://127.0.0.1:" + port + "/");
  ASSERT_TRUE(refused.ws);
  EXPECT_EQ(open(refused).Text(), "dial 127.0.0.1:" + port + ": connection refused");
}

TEST_F(ConnectionTest, KeepAlivePingsCarryTheCounterInLeb128) {
  EXPECT_EQ(PingPayload(1), std::string("\x01\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(PingPayload(128), std::string("\x80\x01\0\0\0\0\0\0", 8));
  EXPECT_EQ(PingPayload(300), std::string("\xAC\x02\0\0\0\0\0\0", 8));
  EXPECT_EQ(PingPayload(std::uint64_t{1} << 56), std::string("\x80\x80\x80\x80\x80\x80\x80\x80", 8));

  BeastServer server;
  DialSettings s;
  s.ping_interval = 20ms;
  auto c = dial(server.Url(), s);
  ASSERT_TRUE(c.ws);
  ASSERT_TRUE(Eventually([&] { return server.Snapshot(0).pings.size() >= 3; }));
  close(c);
  auto pings = server.Snapshot(0).pings;
  for (std::size_t i = 0; i < pings.size(); ++i) EXPECT_EQ(pings[i], PingPayload(i + 1)) << i;
}

// Sends from several coroutines of the strand go out whole, each sender's in its order, and a
// reader takes them back in the order the peer sent them.
TEST_F(ConnectionTest, SendsAreQueuedAndArriveWhole) {
  BeastServer server(/*echo=*/true);
  auto c = dial(server.Url());
  ASSERT_TRUE(c.ws);
  constexpr int kSenders = 4;
  constexpr int kEach = 50;
  // Sizes vary so that a torn frame would show.
  auto message = [](int t, int i) { return std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(i * 997, 'a' + t); };
  std::vector<std::future<Error>> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.push_back(Start(c.strand, [](std::shared_ptr<Connection> ws, auto message, int t) -> asio::awaitable<Error> {
      for (int i = 0; i < kEach; ++i) {
        if (auto err = ws->Send(message(t, i))) co_return err;
        // Lets the other senders in between.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      co_return Error{};
    }(c.ws, message, t)));
  }
  for (auto& s : senders) EXPECT_FALSE(s.get());
  ASSERT_TRUE(Eventually([&] { return server.Snapshot(0).messages.size() == kSenders * kEach; }));
  const auto received = server.Snapshot(0).messages;
  std::vector<int> next(kSenders, 0);
  for (const auto& m : received) {
    EXPECT_FALSE(m.text);
    const int t = m.payload[0] - '0';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kSenders);
    EXPECT_EQ(m.payload, message(t, next[t]++));
  }
  for (const auto& m : received) {
    auto echo = read(c);
    ASSERT_TRUE(echo) << echo.error().Text();
    EXPECT_EQ(*echo, m.payload);
  }
}

TEST_F(ConnectionTest, CloseEndsAPendingReadAndEveryLaterUse) {
  BeastServer server(/*echo=*/true);
  auto c = dial(server.Url());
  ASSERT_TRUE(c.ws);
  EXPECT_FALSE(send(c, "one"));
  auto echo = read(c);
  ASSERT_TRUE(echo) << echo.error().Text();
  EXPECT_EQ(*echo, "one");

  auto pending = Start(c.strand, c.ws->Read());
  ASSERT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  close(c);
  close(c);  // a second close is harmless
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pending.get().error().Text(), "use of closed network connection");
  EXPECT_EQ(send(c, "two").Text(), "use of closed network connection");
  EXPECT_EQ(send(c, "two").Code(), Errc::use_of_closed_connection);
  EXPECT_EQ(read(c).error().Text(), "use of closed network connection");
  ASSERT_TRUE(Eventually([&] { return server.Snapshot(0).ended; }));
  auto got = server.Snapshot(0).messages;
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, "one");
  EXPECT_FALSE(got[0].text);
}

}  // namespace
}  // namespace pellorand::websocket
