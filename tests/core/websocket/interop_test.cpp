// The client against peers no one here wrote (the npm `ws` server) and over TLS with a
// throwaway certificate authority.
#include <gtest/gtest.h>

#include <boost/algorithm/hex.hpp>

#include "core/websocket/client.hpp"
#include "core/websocket/handler.hpp"
#include "client_fixture.hpp"

namespace pellorand::websocket {
namespace {

namespace asio = boost::asio;
using namespace testing;
using namespace std::chrono_literals;

class InteropTest : public ClientFixture {
 protected:
  void record(Client& c, Events& events) {
    c.OnText([&events](std::string p) -> asio::awaitable<void> {
      events.Add("text:" + p);
      co_return;
    });
    c.OnBinary([&events](std::string p) -> asio::awaitable<void> {
      events.Add("binary:" + p);
      co_return;
    });
    c.OnPing([&events](std::string_view p) { events.Add("ping:" + std::string(p)); });
  }
};

TEST_F(InteropTest, NodeWsServer) {
  NodePeer peer;
  ASSERT_TRUE(peer.Started()) << peer.StartError();
  auto handler = std::make_shared<Handler>(logger_);
  handler->SetPingInterval(50ms);
  ClientConfig cfg;
  cfg.handler = handler;
  auto client = make(peer.Url(), cfg);
  Events events;
  record(*client, events);
  auto loop = run(client);

  // The peer greets with our header, pings "abc" and reports the pong it got back.
  ASSERT_TRUE(events.WaitFor("text:hello:42")) << ::testing::PrintToString(events.Get());
  ASSERT_TRUE(events.WaitFor("ping:abc"));
  ASSERT_TRUE(events.WaitFor("text:pong:abc"));
  // Our keep-alive pings reach it with the counter payload.
  const std::string first_ping = "text:ping:" + boost::algorithm::hex_lower(PingPayload(1));
  const std::string second_ping = "text:ping:" + boost::algorithm::hex_lower(PingPayload(2));
  ASSERT_TRUE(events.WaitFor(first_ping));
  ASSERT_TRUE(events.WaitFor(second_ping));

  const std::string bytes("\x00\xff\x10 bin", 6);
  EXPECT_FALSE(client->SendBinary(bytes));
  ASSERT_TRUE(events.WaitFor("binary:" + bytes));
  EXPECT_FALSE(client->SendText("fragments"));
  ASSERT_TRUE(events.WaitFor("text:fragmented"));
  for (const auto& e : events.Get()) {
    EXPECT_NE(e, "text:frag");
    EXPECT_NE(e, "text:mented");
  }

  // The peer's close makes the client redial at once; the second greeting shows the new connection.
  const std::string first_session = client->SessionId();
  EXPECT_FALSE(client->SendText("close-me"));
  ASSERT_TRUE(Eventually([&] {
    auto v = events.Get();
    return std::count(v.begin(), v.end(), "text:hello:42") == 2;
  }));
  ASSERT_TRUE(Eventually([&] { return client->IsConnected(); }));
  EXPECT_NE(client->SessionId(), first_session);
  auto closed = logger_->Entries("connection closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].at("code").as_int64(), 4000);
  EXPECT_EQ(closed[0].at("reason").as_string(), "bye");

  EXPECT_FALSE(client->Close());
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(loop.get());
}

TEST_F(InteropTest, TlsWithTrustedAuthority) {
  const auto& pki = Pki();
  ASSERT_FALSE(pki.ca.empty()) << "openssl could not make the test certificates";
  BeastServer server(/*echo=*/true, BeastServer::Tls{pki.localhost_cert, pki.localhost_key});
  ClientConfig cfg;
  cfg.tls.CAFile = pki.ca;
  auto client = make(server.Url("localhost"), cfg);
  Events events;
  record(*client, events);
  auto loop = run(client);
  ASSERT_FALSE(Start(pool_.get_executor(), client->WaitConnected(10s)).get()) << logger_->Dump();
  EXPECT_FALSE(client->SendText("secret"));
  ASSERT_TRUE(events.WaitFor("text:secret"));
  EXPECT_EQ(server.ServerName(), "localhost");
  EXPECT_EQ(server.Snapshot(0).client_id, "42");
  EXPECT_FALSE(client->Close());
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(loop.get());
}

TEST_F(InteropTest, TlsRefusesUntrustedPeers) {
  const auto& pki = Pki();
  ASSERT_FALSE(pki.ca.empty()) << "openssl could not make the test certificates";
  struct Case {
    std::string name;
    std::string cert, key;
    std::string ca_file;
  };
  const std::vector<Case> cases = {
      {"certificate for another host name", pki.other_cert, pki.other_key, pki.ca},
      {"authority not trusted (system store)", pki.localhost_cert, pki.localhost_key, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BeastServer server(/*echo=*/false, BeastServer::Tls{c.cert, c.key});
    ClientConfig cfg;
    cfg.tls.CAFile = c.ca_file;
    cfg.reconnect.Enable = false;
    auto client = make(server.Url("localhost"), cfg);
    bool opened = false;
    client->OnOpen([&] { opened = true; });
    auto loop = run(client);
    ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
    const Error err = loop.get();
    EXPECT_NE(err.Text().find("tls handshake: certificate verify failed"), std::string::npos) << err.Text();
    EXPECT_FALSE(opened);
    EXPECT_EQ(client->GetState(), StateDisconnected);
  }
}

}  // namespace
}  // namespace pellorand::websocket
