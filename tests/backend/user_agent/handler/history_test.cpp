// What the history keeps of each relayed call: the outcome the caller got for every refusal and
// fault the relay knows, with its status and timings, and never a prompt, an answer or a key.
#include <filesystem>

#include "backend/user_agent/handler/relay.hpp"
#include "backend/user_agent/history/history.hpp"
#include "backend/user_agent/names/names.hpp"
#include "backend/user_agent/recent/recent.hpp"
#include "core/utils/unix_time.hpp"
#include "tests/backend/user_agent/handler/relay_fixture.hpp"

namespace pellorand::handler {
namespace {

// The calls go out one at a time, so the table of cases doubles as the expected order of the
// records. Each row says what its caller gets and what the record must repeat.
TEST_F(HandlerTest, EveryCallLeavesARecordOfWhatTheCallerGot) {
  testing::Simulator sim({"--chunks", "3", "--quiet"});
  // The process id keeps test processes running side by side out of each other's database. The
  // directory is cleared first because ids are reused, and old records would upset the count
  // below.
  const auto dir = std::filesystem::temp_directory_path() / ("pellorand-history-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  HandlerSettings s;
  s.bootstrap_client_key = kKey;
  // The stalled row has to wait this long before its call ends as "timeout".
  s.reply_timeout = 1s;
  // Without a default token, the call under the second key is refused as not logged in, while
  // calls under kKey are still relayed.
  s.default_user_token.clear();
  Start(s, sim.Address());
  model::Model unreachable;
  unreachable.ID = "gone-id";
  unreachable.Name = "gone";
  unreachable.Provider = "sim";
  // Port 1 on the loopback stands for a gateway that cannot be reached. The model itself is known,
  // so its row gets past the model check and fails on the connection.
  unreachable.Address = "ws://127.0.0.1:1/";
  models->AddModel(unreachable);
  history::StoreSettings hs;
  hs.path = dir / "requests.db";
  auto store = std::make_shared<history::Store>(hs, logger);
  handler->RecordTo(store);
  EXPECT_FALSE(handler->AddKeys({"sk-other-0123456789"}));

  // The defaults fit a relayed call without streaming: no events, but a gateway on record. Rows
  // refused before a gateway is chosen set the last field to false.
  struct Case {
    std::string body, key;
    int status;
    std::string outcome;
    bool stream = false;
    bool events = false;
    bool gateway = true;
  };
  const std::string words = R"("messages":[{"role":"user","content":"secret prompt words"}])";
  // A stream that breaks keeps the status 200 it began with, so only its outcome tells of the
  // failure; the same kind of trouble without a stream gives 400. The row with a lone brace takes
  // its text from DecodeBody, so it checks that the record agrees with the decoder and does not
  // pin the wording.
  const Case cases[] = {
      {R"({"model":"echo",)" + words + "}", kKey, 200, "ok"},
      {R"({"model":"echo","stream":true,)" + words + "}", kKey, 200, "ok", true, true},
      {R"({"model":"echo"})", "sk-other-0123456789", 400, "用户未登录", false, false, false},
      {R"({"model":"other"})", kKey, 400, "model not found", false, false, false},
      {R"({"messages":[]})", kKey, 400, "model is required", false, false, false},
      {"{", kKey, 400, DecodeBody("{").error().Text(), false, false, false},
      {R"({"model":"echo","sim_fault":"error"})", kKey, 400, "SimulatedFailure: simulated failure"},
      {R"({"model":"echo","stream":true,"sim_fault":"drop",)" + words + "}", kKey, 200,
       "Internal: gateway connection lost", true, true},
      {R"({"model":"echo","sim_fault":"stall"})", kKey, 400, "timeout"},
      {R"({"model":"gone"})", kKey, 400, "connection not available"},
  };
  for (const auto& c : cases) Complete(c.body, c.key);
  // Refused for its key: counted, not recorded.
  EXPECT_EQ(Complete(R"({"model":"echo"})", "sk-wrong-0123456789").body, "token validation failed");
  // The store is read only after a successful flush, or records still waiting to be written could
  // be absent from the page.
  ASSERT_TRUE(store->Flush());
  // The window ends a minute ahead, so a call refused just now falls inside it.
  EXPECT_EQ(store->Summarize({.from = 0, .to = NowUnixMs() + 60'000, .buckets = 1}).refused_key, 1);
  // A page of 50 has room for all ten rows. The exact count also shows that the call with the
  // wrong key left no record.
  auto page = store->List(history::Query{.size = 50});
  ASSERT_EQ(page.records.size(), std::size(cases));
  // Newest first.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // Turns the newest-first page back into table order: with ten rows, row 0 is records[9] and
    // row 9 is records[0].
    const auto& r = page.records[std::size(cases) - 1 - i];
    SCOPED_TRACE(c.body);
    EXPECT_EQ(r.route, "/v1/chat/completions");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.stream, c.stream);
    // Only the presence of events is compared; the number itself is printed when the check fails.
    EXPECT_EQ(r.events > 0, c.events) << r.events;
    EXPECT_EQ(!r.gateway.empty(), c.gateway) << r.gateway;
    EXPECT_EQ(r.key, MaskKey(c.key));
    // Refused calls have a first byte too, since their refusal is an answer. The assertion stops
    // the test before the next line reads an empty optional.
    ASSERT_TRUE(r.first_byte_ms.has_value());
    EXPECT_LE(*r.first_byte_ms, r.total_ms);
    EXPECT_GT(r.bytes_out, 0);
    // Counts the body alone, without the request's headers.
    EXPECT_EQ(r.bytes_in, static_cast<std::int64_t>(c.body.size()));
  }
  const auto table = history::FormatTable(page.records);
  EXPECT_EQ(table.find("secret prompt"), std::string::npos);
  EXPECT_EQ(table.find(kKey), std::string::npos);
  store.reset();
  std::filesystem::remove_all(dir);
}

// The bodies of each recorded call stay in memory under the record's id, as its caller sent and got
// them; a call refused for its key leaves none, and one too large for the limit is not kept.
TEST_F(HandlerTest, TheBodiesOfARecordedCallAreFoundByItsId) {
  testing::Simulator sim({"--chunks", "3", "--quiet"});
  const auto dir = std::filesystem::temp_directory_path() / ("pellorand-recent-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  HandlerSettings s;
  s.bootstrap_client_key = kKey;
  Start(s, sim.Address());
  // The byte limit is what matters here: four recorded calls stay under the limit of ten, but the
  // last row's body is over 4096 bytes by itself.
  auto kept = std::make_shared<recent::RecentCalls>(recent::Limits{.calls = 10, .bytes = 4096});
  history::StoreSettings hs;
  hs.path = dir / "requests.db";
  // Bodies are held under a call number until the store reports the id that the record was given;
  // this link is what lets Find work by record id. It is set before the store is built from these
  // settings, and the captured pointer keeps the bodies alive as long as the callback.
  hs.written = [kept](std::uint64_t call, std::int64_t id) { kept->Written(call, id); };
  auto store = std::make_shared<history::Store>(hs, logger);
  handler->RecordTo(store);
  handler->KeepBodiesIn(kept);

  struct Case {
    std::string body;
    bool kept;
  };
  // A refusal for an unknown model is kept like an answer. The oversized call loses only its
  // bodies: it still has a record, so the page holds four.
  const Case cases[] = {
      {R"({"model":"echo","messages":[{"role":"user","content":"whole words"}]})", true},
      {R"({"model":"echo","stream":true,"messages":[{"role":"user","content":"streamed words"}]})", true},
      {R"({"model":"other"})", true},
      {R"({"model":"echo","messages":[{"role":"user","content":")" + std::string(5000, 'x') + R"("}]})", false},
  };
  std::vector<testing::Reply> answers;
  for (const auto& c : cases) answers.push_back(Complete(c.body));
  EXPECT_EQ(Complete(R"({"model":"echo"})", "sk-wrong-0123456789").status, 400);
  ASSERT_TRUE(store->Flush());
  auto page = store->List(history::Query{.size = 10});
  ASSERT_EQ(page.records.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const auto& r = page.records[std::size(cases) - 1 - i];
    auto call = kept->Find(r.id);
    // Stops the test when a call is kept or dropped against the table, so the lookups after the
    // loop can rely on their calls being there.
    ASSERT_EQ(call != nullptr, cases[i].kept);
    if (!call) continue;
    EXPECT_EQ(call->target, "/v1/chat/completions");
    // The key is held whole here, while the history record has only its masked form.
    EXPECT_EQ(call->key, kKey);
    EXPECT_EQ(call->stream, r.stream);
    EXPECT_EQ(call->request, cases[i].body);
    EXPECT_EQ(call->answer, answers[i].body);
  }
  // With four rows, records[2] is row 1, the streamed call, and records[1] is row 2, the unknown
  // model.
  EXPECT_NE(kept->Find(page.records[2].id)->answer.find("data: [DONE]"), std::string::npos);
  EXPECT_EQ(kept->Find(page.records[1].id)->answer, "model not found");
  store.reset();
  std::filesystem::remove_all(dir);
}

// A name that a person's tool asks for reaches the model it is mapped to, on the chat route and in
// count_tokens alike, and the history keeps both names; a model's own name is never taken over.
TEST_F(HandlerTest, AMappedNameIsAnsweredByItsModelAndRecordedWithBothNames) {
  testing::Simulator sim({"--quiet"});
  const auto dir = std::filesystem::temp_directory_path() / ("pellorand-names-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  HandlerSettings s;
  s.bootstrap_client_key = kKey;
  Start(s, sim.Address());
  auto names = std::make_shared<names::ModelNames>(dir / "model_names.json");
  // "claude-3-5-haiku" fits both patterns and must go to "echo", so the narrower pattern wins over
  // "*". The catch-all leads to a model that does not exist, which makes a wrong choice show up as
  // a failed call.
  ASSERT_FALSE(names->Set({{"claude-*", "echo"}, {"*", "nowhere"}}));
  handler->ResolveNamesWith(names);
  history::StoreSettings hs;
  hs.path = dir / "requests.db";
  auto store = std::make_shared<history::Store>(hs, logger);
  handler->RecordTo(store);

  auto mapped = Complete(R"({"model":"claude-3-5-haiku","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(mapped.status, 200) << mapped.body;
  // The gateway was asked for the model the name is mapped to, and says so in its answer.
  EXPECT_NE(mapped.body.find(R"("model":"echo")"), std::string::npos) << mapped.body;
  // "echo" fits "*" as well, so a 200 here shows that a model's own name is not put through the
  // patterns.
  EXPECT_EQ(Complete(R"({"model":"echo","messages":[{"role":"user","content":"hi"}]})").status, 200);
  // This route is given its key in x-api-key instead of a bearer header.
  auto counted = HttpCall(port, "POST", "/v1/messages/count_tokens",
                          R"({"model":"claude-opus","messages":[{"role":"user","content":"hi"}]})",
                          {{"Content-Type", "application/json"}, {"x-api-key", kKey}});
  EXPECT_EQ(counted.status, 200) << counted.body;

  ASSERT_TRUE(store->Flush());
  auto page = store->List(history::Query{.size = 10});
  ASSERT_EQ(page.records.size(), 3u);
  // Newest first, so the first call is at index 2. The asked name stays empty when it was not
  // mapped, as for the plain "echo" call at index 1.
  EXPECT_EQ(page.records[2].model, "echo");
  EXPECT_EQ(page.records[2].asked_model, "claude-3-5-haiku");
  EXPECT_EQ(page.records[1].model, "echo");
  EXPECT_EQ(page.records[1].asked_model, "");
  EXPECT_EQ(page.records[0].asked_model, "claude-opus");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pellorand::handler
