// The local API over real loopback sockets, relaying to the real gateway simulator.
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "backend/user_agent/kept/kept.hpp"
#include "tests/backend/user_agent/handler/relay_fixture.hpp"

namespace pellorand::handler {
namespace {

TEST_F(HandlerTest, ModelListingIsExact) {
  Start({});
  auto r = HttpCall(port, "GET", "/v1/models");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/json");
  // The body is compared from both ends because the creation time in the middle is not fixed. The
  // final newline is part of the answer.
  EXPECT_TRUE(r.body.starts_with(R"({"object":"list","data":[{"id":"echo","object":"model","created":)")) << r.body;
  EXPECT_TRUE(r.body.ends_with(R"(,"owned_by":"system"}]})" "\n")) << r.body;
  models->DeleteModel("sim-echo", "echo");
  // With no model left, data is null and not an empty array.
  EXPECT_EQ(HttpCall(port, "GET", "/v1/models").body, "{\"object\":\"list\",\"data\":null}\n");
}

TEST_F(HandlerTest, KeysAndIdentity) {
  testing::Simulator sim;
  HandlerSettings s;
  // Without a default token nobody is logged in at the start, although User() already has an id.
  s.default_user_token.clear();
  Start(s, sim.Address());
  EXPECT_EQ(handler->User().Id, 100000);
  EXPECT_TRUE(handler->ListKeys().empty());
  // A key given twice is registered once, so three entries make two keys.
  EXPECT_FALSE(handler->AddKeys({"k1", "k1", "k2"}));
  EXPECT_EQ(handler->ListKeys().size(), 2u);
  handler->DelKey("absent");
  EXPECT_EQ(handler->ListKeys().size(), 2u);
  EXPECT_FALSE(handler->OnClientAuthorization("k1"));
  // Keys are compared with regard to case.
  EXPECT_EQ(handler->OnClientAuthorization("K1").Text(), "token validation failed");
  EXPECT_FALSE(logger->Contains("k1 ")) << "a key was logged whole";
  // A blank key (an account line "name||1|t" gives one) is refused, and a caller who presents no
  // key is never let in by one.
  EXPECT_EQ(handler->AddKeys({"", " \t", "k3"}).Text(), "a client key can not be blank");
  EXPECT_EQ(handler->ListKeys().size(), 3u);
  EXPECT_EQ(handler->OnClientAuthorization("").Text(), "token validation failed");
  EXPECT_EQ(Complete(R"({"model":"echo"})", "").body, "token validation failed");
  // Takes k3 out again so that the count at the end of the test is back to two.
  handler->DelKey("k3");

  // A registered key without a logged-in user, then logged in, then logged out again.
  auto r = Complete(R"({"model":"echo"})", "k1");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "用户未登录");
  handler->Login(UserInfo{7, "tok"});
  // The gateway learns who is logged in from the client made for the call.
  EXPECT_EQ(Complete(R"({"model":"echo","messages":[{"role":"user","content":"hi"}]})", "k1").status, 200);
  EXPECT_NE(sim.proc->Output().find("ws connected client_id=7"), std::string::npos) << sim.proc->Output();
  handler->Logout();
  // Logging out keeps the id of the last user; calls are refused all the same, so the id alone
  // does not mean that somebody is logged in.
  EXPECT_EQ(handler->User().Id, 7);
  EXPECT_EQ(Complete(R"({"model":"echo"})", "k1").body, "用户未登录");
  EXPECT_EQ(handler->ListKeys().size(), 2u);
}

TEST_F(HandlerTest, KeysOfAnEarlierRunByTheirDigests) {
  Start({});
  // A digest is enough to let its key in: the key a caller presents is matched by digest, and the
  // text of it need not be known here.
  handler->AcceptDigests({kept::KeyDigest("sk-kept"), kept::KeyDigest("sk-gone")});
  EXPECT_FALSE(handler->OnClientAuthorization("sk-kept"));
  EXPECT_EQ(handler->OnClientAuthorization("sk-other").Text(), "token validation failed");
  // Only keys handed over in this run are listed; a digest alone is no key to show.
  EXPECT_TRUE(handler->ListKeys().empty());
  // Handing over the text of a key known by its digest makes it one of this run, so it is listed
  // and survives ForgetKeptKeys below. DelKey, given the text, also removes a key held as a digest
  // alone.
  EXPECT_FALSE(handler->AddKeys({"sk-kept"}));
  handler->DelKey("sk-gone");
  EXPECT_EQ(handler->ListKeys(), std::vector<std::string>{"sk-kept"});
  EXPECT_EQ(handler->OnClientAuthorization("sk-gone").Text(), "token validation failed");
  handler->AcceptDigests({kept::KeyDigest("sk-stale")});
  // Drops the digests carried over from an earlier run. sk-stale is refused from here on, while
  // sk-kept stays because it was added in this run.
  handler->ForgetKeptKeys();
  EXPECT_EQ(handler->OnClientAuthorization("sk-stale").Text(), "token validation failed");
  EXPECT_FALSE(handler->OnClientAuthorization("sk-kept"));
  EXPECT_EQ(handler->KeyDigests(), std::vector<std::string>{kept::KeyDigest("sk-kept")});
}

TEST_F(HandlerTest, BootstrapKeyPassesWithoutLoginUntilDeleted) {
  testing::Simulator sim({"--quiet"});
  HandlerSettings s;
  s.bootstrap_client_key = kKey;
  Start(s, sim.Address());
  auto r = Complete(R"({"model":"echo","messages":[{"role":"user","content":"hello there"}]})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers["content-type"], "application/json");
  EXPECT_EQ(r.headers["access-control-allow-origin"], "*");
  EXPECT_NE(r.body.find("hello there"), std::string::npos) << r.body;
  handler->DelKey(kKey);
  // Another key is registered so that the log of the refusal has one to name. Its mask keeps the
  // first and last four characters: "sk-other-0123456789" becomes "sk-o****6789".
  EXPECT_FALSE(handler->AddKeys({"sk-other-0123456789"}));
  r = Complete(R"({"model":"echo"})");
  EXPECT_EQ(r.body, "token validation failed");
  // Each registered key is named in the refusal's log, masked.
  EXPECT_TRUE(logger->Contains("failed to authorize client: key=sk-o****6789")) << logger->Text();
}

TEST_F(HandlerTest, StreamIsFramedAsEventsEndingWithDone) {
  testing::Simulator sim({"--quiet", "--chunks", "3"});
  HandlerSettings s;
  s.bootstrap_client_key = kKey;
  Start(s, sim.Address());
  auto r = Complete(R"({"model":"echo","stream":true,"messages":[{"role":"user","content":"a b c"}]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "text/event-stream;charset=UTF-8");
  EXPECT_EQ(r.headers["cache-control"], "no-cache");
  EXPECT_TRUE(r.body.ends_with("data: [DONE]\n\n")) << r.body;
  EXPECT_TRUE(r.body.starts_with("data: {")) << r.body;
  EXPECT_NE(r.body.find(R"("role":"assistant")"), std::string::npos) << r.body;
  // "stream" that is not the literal true asks for a whole answer.
  for (const char* body : {R"({"model":"echo","stream":"true"})", R"({"model":"echo","stream":1})"}) {
    auto whole = Complete(body);
    EXPECT_EQ(whole.headers["content-type"], "application/json") << body;
  }
}

TEST_F(HandlerTest, GatewayErrorRecordIsAnsweredWith400) {
  testing::Simulator sim({"--quiet"});
  HandlerSettings s;
  s.bootstrap_client_key = kKey;
  Start(s, sim.Address());
  // The streamed request gets the same 400, since the error arrives before any piece has been
  // sent. The body is the gateway's record itself, with no event framing and no newline added.
  for (const char* body : {R"({"model":"echo","sim_fault":"error"})", R"({"model":"echo","stream":true,"sim_fault":"error"})"}) {
    auto r = Complete(body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_TRUE(r.body.starts_with(R"({"code":")")) << r.body;
    EXPECT_FALSE(r.body.ends_with("\n")) << r.body;
  }
}

TEST_F(HandlerTest, LostGatewayConnectionEndsAStreamWithABareErrorRecord) {
  testing::Simulator sim({"--quiet", "--chunks", "6"});
  HandlerSettings s;
  s.bootstrap_client_key = kKey;
  Start(s, sim.Address());
  const auto start = std::chrono::steady_clock::now();
  auto r = Complete(R"({"model":"echo","stream":true,"sim_fault":"drop","messages":[{"role":"user","content":"a b c d e f"}]})");
  // The loss has to be noticed by itself and soon, not by waiting for a reply deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.starts_with("data: {")) << r.body;
  // The 200 went out with the first piece, so the failure can only be told in the body. The record
  // follows the last event's blank line without a "data: " prefix, and the absence of [DONE] tells
  // a client that the stream is incomplete.
  EXPECT_TRUE(r.body.ends_with("\n\n" R"({"code":"Internal","message":"gateway connection lost"})")) << r.body;
  EXPECT_EQ(r.body.find("[DONE]"), std::string::npos) << r.body;
}

TEST_F(HandlerTest, AdmissionLetsFiftyThroughAndTheNextWaits) {
  testing::Simulator sim;
  HandlerSettings s;
  s.bootstrap_client_key = kKey;
  s.reply_timeout = 3s;
  Start(s, sim.Address());
  std::vector<std::future<testing::Reply>> calls;
  for (int i = 0; i < 51; ++i) {
    // std::launch::async gives each call its own thread; deferred calls would run one after
    // another in get() and never compete for a place.
    calls.push_back(std::async(std::launch::async, [this] { return Complete(R"({"model":"echo","sim_fault":"stall"})"); }));
  }
  // The fifty reach the gateway; the next one waits for a place, which none gives back before its
  // deadline.
  testing::Eventually([&] { return RelayedRequests(sim.proc->Output()) >= 50; });
  // Exactly fifty: one more would mean that the 51st was let through while the places were still
  // taken.
  EXPECT_EQ(RelayedRequests(sim.proc->Output()), 50u) << sim.proc->Output();
  std::size_t timeouts = 0;
  for (auto& f : calls) {
    auto r = f.get();
    EXPECT_EQ(r.status, 400);
    // The comparison adds 1 or 0, which counts the answers that are timeouts.
    timeouts += r.body == "timeout";
  }
  EXPECT_EQ(timeouts, 51u);
  const auto out = sim.proc->Output();
  // The 51st was relayed once the others had timed out and given back their places, and then ran
  // into its own deadline, since it stalls as well.
  EXPECT_EQ(RelayedRequests(out), 51u);
  // Callers served on both service threads, and the gateway sees one session of the program.
  static constexpr std::string_view kLine = " llm session_id=";
  std::set<std::string> sessions;
  // Collects the 32 characters of the session id after each marker. Starting again at p + 1 moves
  // past the match just found.
  for (auto p = out.find(kLine); p != std::string::npos; p = out.find(kLine, p + 1)) {
    sessions.insert(out.substr(p + kLine.size(), 32));
  }
  EXPECT_EQ(sessions.size(), 1u) << out;
}

TEST_F(HandlerTest, RefusalsWithTheirTexts) {
  HandlerSettings s;
  s.bootstrap_client_key = kKey;
  // Started without a simulator's address: these requests are turned away before a gateway is
  // needed.
  Start(s);
  struct Case {
    std::string body, key, text;
  };
  // A JSON null and a model that is not a string are both answered as if the model were missing.
  // The bodies after the loop, an array and broken JSON, are also refused with 400, but there no
  // text is checked.
  const Case cases[] = {
      {R"({"model":"echo"})", "sk-wrong", "token validation failed"},
      {R"({"model":"echo"})", "", "token validation failed"},
      {R"({"model":"other"})", kKey, "model not found"},
      {R"({"messages":[]})", kKey, "model is required"},
      {"null", kKey, "model is required"},
      {R"({"model":5})", kKey, "model is required"},
  };
  for (const auto& c : cases) {
    auto r = Complete(c.body, c.key);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
  }
  EXPECT_EQ(Complete("[1]").status, 400);
  EXPECT_EQ(Complete("{").status, 400);
  EXPECT_TRUE(logger->Contains("failed to decode request"));
  // The registered key appears in the log only masked.
  EXPECT_FALSE(logger->Contains(kKey));
}

}  // namespace
}  // namespace pellorand::handler
