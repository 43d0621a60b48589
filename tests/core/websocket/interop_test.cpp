// The connection against a peer no one here wrote (the npm `ws` server) and over TLS with a
// throwaway certificate authority.
#include <gtest/gtest.h>

#include <boost/algorithm/hex.hpp>

#include "connection_fixture.hpp"
#include "core/websocket/connection.hpp"

namespace pellorand::websocket {
namespace {

namespace asio = boost::asio;
using namespace testing;
using namespace std::chrono_literals;

// Reads until the reads end, keeping every message; the result is why they ended.
asio::awaitable<Error> readInto(std::shared_ptr<Connection> ws, Events* got) {
  for (;;) {
    auto m = co_await ws->Read();
    if (!m) co_return m.error();
    got->Add(std::move(m).value());
  }
}

using InteropTest = ConnectionFixture;

TEST_F(InteropTest, NodeWsServer) {
  NodePeer peer;
  ASSERT_TRUE(peer.Started()) << peer.StartError();
  DialSettings s;
  s.header = {{"X-Client-Id", "42"}};
  s.ping_interval = 50ms;
  auto c = dial(peer.Url(), s);
  ASSERT_TRUE(c.ws);
  Events got;
  auto reads = Start(c.strand, readInto(c.ws, &got));

  // The peer greets with our header, pings "abc" and reports the pong it got back.
  ASSERT_TRUE(got.WaitFor("hello:42")) << ::testing::PrintToString(got.Get());
  ASSERT_TRUE(got.WaitFor("pong:abc"));
  // Our keep-alive pings reach it with the counter payload.
  ASSERT_TRUE(got.WaitFor("ping:" + boost::algorithm::hex_lower(PingPayload(1))));
  ASSERT_TRUE(got.WaitFor("ping:" + boost::algorithm::hex_lower(PingPayload(2))));

  const std::string bytes("\x00\xff\x10 bin", 6);
  EXPECT_FALSE(send(c, bytes));
  ASSERT_TRUE(got.WaitFor(bytes));
  EXPECT_FALSE(send(c, "fragments"));
  ASSERT_TRUE(got.WaitFor("fragmented"));
  for (const auto& e : got.Get()) {
    EXPECT_NE(e, "frag");
    EXPECT_NE(e, "mented");
  }

  EXPECT_FALSE(send(c, "close-me"));
  ASSERT_EQ(reads.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reads.get().Text(), "connection closed");
  auto closed = logger_->Entries("connection closed");
  ASSERT_EQ(closed.size(), 1u) << logger_->Dump();
  EXPECT_EQ(closed[0].at("code").as_int64(), 4000);
  EXPECT_EQ(closed[0].at("reason").as_string(), "bye");
}

TEST_F(InteropTest, TlsWithTrustedAuthority) {
  const auto& pki = Pki();
  ASSERT_FALSE(pki.ca.empty()) << "openssl could not make the test certificates";
  BeastServer server(/*echo=*/true, BeastServer::Tls{pki.localhost_cert, pki.localhost_key});
  DialSettings s;
  s.header = {{"X-Client-Id", "42"}};
  s.tls.CAFile = pki.ca;
  auto c = dial(server.Url("localhost"), s);
  ASSERT_TRUE(c.ws);
  EXPECT_FALSE(send(c, "secret"));
  auto echo = read(c);
  ASSERT_TRUE(echo) << echo.error().Text();
  EXPECT_EQ(*echo, "secret");
  EXPECT_EQ(server.ServerName(), "localhost");
  EXPECT_EQ(server.Snapshot(0).client_id, "42");
  EXPECT_EQ(server.Snapshot(0).target, "/gateway");
}

TEST_F(InteropTest, TlsRefusesUntrustedPeers) {
  const auto& pki = Pki();
  ASSERT_FALSE(pki.ca.empty()) << "openssl could not make the test certificates";
  struct Case {
    std::string name;
    std::string cert, key;
    std::string ca_file;
    std::string host;
  };
  const std::vector<Case> cases = {
      {"certificate for another host name", pki.other_cert, pki.other_key, pki.ca, "localhost"},
      {"authority not trusted (system store)", pki.localhost_cert, pki.localhost_key, "", "localhost"},
      // An address literal is checked against the certificate's address entries, which it has none of.
      {"address literal", pki.localhost_cert, pki.localhost_key, pki.ca, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BeastServer server(/*echo=*/false, BeastServer::Tls{c.cert, c.key});
    DialSettings s;
    s.tls.CAFile = c.ca_file;
    auto conn = make(server.Url(c.host), s);
    ASSERT_TRUE(conn.ws);
    const Error err = open(conn);
    EXPECT_NE(err.Text().find("tls handshake: certificate verify failed"), std::string::npos) << err.Text();
  }
}

}  // namespace
}  // namespace pellorand::websocket
