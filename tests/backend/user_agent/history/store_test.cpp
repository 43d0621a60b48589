// The store against real SQLite files: batching, reopening, retention, filters and the summary.
#include <algorithm>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "core/logging/process_log.hpp"
#include "tests/backend/user_agent/history/fixture.hpp"

namespace pellorand::history {
namespace {

using namespace testing;

// Gives each test its own folder, database path and captured log. Tests open the store themselves,
// often with changed settings, and may open the same file several times in turn.
class HistoryStoreTest : public ::testing::Test {
 protected:
  // Declared before db, whose initializer reads it.
  TempDir dir;
  // The "data" folder is deliberately not created here, so the store has to make it.
  fs::path db = dir.path() / "data" / "requests.db";
  std::shared_ptr<logging::CaptureLogger> log = std::make_shared<logging::CaptureLogger>();

  // Held by pointer so that a test can close the store midway with reset() or by leaving a scope,
  // and then look at the file.
  std::unique_ptr<Store> Open(StoreSettings s) { return std::make_unique<Store>(std::move(s), log); }
  std::unique_ptr<Store> Open() { return Open(QuickSettings(db)); }
};

TEST_F(HistoryStoreTest, RecordsWaitForTheBatchAndFlushWritesThem) {
  auto s = QuickSettings(db);
  s.batch_interval = 1h;  // only Flush makes the writer write
  auto store = Open(s);
  Record whole = MakeRecord(1'000, "sim-echo", "用户未登录");
  // This record takes the values that are easily lost on the way to a column and back: false, no
  // first byte time, zero and an empty key.
  whole.stream = false;
  whole.first_byte_ms.reset();
  whole.events = 0;
  whole.key = "";
  // The later arrival is added first, so the order of ids and the order of times disagree and the
  // list shows which one it follows.
  store->Add(MakeRecord(2'000));
  store->Add(whole);

  // The list shows what is in the file, not what is still queued.
  EXPECT_EQ(store->List({}).total, 0) << "written before the batch was due";
  ASSERT_TRUE(store->Flush());
  EXPECT_EQ(store->Counters().written, 2u);
  EXPECT_TRUE(fs::exists(db)) << "the data folder is made when missing";

  const Page p = store->List({});
  EXPECT_EQ(p.unavailable, "");
  // Total and size are asserted before the records are indexed, so a short page ends the test
  // instead of reading past its end.
  ASSERT_EQ(p.total, 2);
  ASSERT_EQ(p.records.size(), 2u);
  // Newest first, every field read back as written.
  const Record& a = p.records[0];
  EXPECT_EQ(a.started_at, 2'000);
  EXPECT_EQ(a.route, "/v1/chat/completions");
  EXPECT_EQ(a.model, "sim-chat");
  EXPECT_EQ(a.key, "sk-a****wxyz");
  EXPECT_TRUE(a.stream);
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.ok());
  EXPECT_EQ(a.first_byte_ms, 3.5);
  EXPECT_EQ(a.total_ms, 12.25);
  EXPECT_EQ(a.events, 4);
  EXPECT_EQ(a.bytes_in, 120);
  EXPECT_EQ(a.bytes_out, 900);
  EXPECT_EQ(a.gateway, "ws://127.0.0.1:9100/");
  const Record& b = p.records[1];
  EXPECT_EQ(b.outcome, "用户未登录");
  // Outcomes other than "ok" count as failed, whatever their text or script.
  EXPECT_FALSE(b.ok());
  EXPECT_FALSE(b.stream);
  EXPECT_EQ(b.first_byte_ms, std::nullopt);
  EXPECT_EQ(b.key, "");
  EXPECT_GT(b.id, a.id) << "ids follow the order of writing, the list the time of arrival";
}

TEST_F(HistoryStoreTest, SurvivesReopeningAndClosingWritesWhatIsQueued) {
  {
    auto s = QuickSettings(db);
    // With an hour between batches the timer cannot have written these records, so finding them
    // later proves that closing did.
    s.batch_interval = 1h;
    auto store = Open(s);
    for (int i = 0; i < 3; ++i) store->Add(MakeRecord(1'000 + i));
    // No Flush: stopping writes the queue.
  }
  auto store = Open();
  const Page p = store->List({});
  // Read before anything is added, so all three come from the earlier store.
  EXPECT_EQ(p.total, 3);
  store->Add(MakeRecord(5'000));
  ASSERT_TRUE(store->Flush());
  const Page after = store->List({});
  ASSERT_EQ(after.total, 4);
  // The new record's id is higher than those from before the reopening: numbering goes on and does
  // not start again.
  EXPECT_GT(after.records[0].id, after.records[1].id);
  EXPECT_EQ(store->Counters().dropped, 0u);
}

TEST_F(HistoryStoreTest, RetentionByAgeAndByCount) {
  // Atomic because the store may call the clock from its writer thread while the test moves it.
  // Declared before the store, whose clock refers to it, so that it outlives the store.
  std::atomic<std::int64_t> now{10 * 3'600'000};
  auto s = QuickSettings(db);
  s.now = [&] { return now.load(); };
  s.max_age = 1h;
  s.max_records = 3;
  s.prune_interval = 0ms;  // every pass of the writer applies retention
  auto store = Open(s);
  // A fixed copy of the starting time, since now moves on later and the expected values must not.
  const std::int64_t t = now;
  // Two hours old against a limit of one, so age alone removes it.
  store->Add(MakeRecord(t - 2 * 3'600'000));  // too old
  // Written out of time order: the count keeps the newest by arrival time, not by id.
  for (std::int64_t age : {5, 1, 4, 2, 3}) store->Add(MakeRecord(t - age * 60'000));
  ASSERT_TRUE(store->Flush());
  Page p = store->List({});
  // The ages in minutes go in as 5, 1, 4, 2, 3. Keeping the three highest ids would leave 4, 2 and
  // 3; keeping the newest arrivals leaves 1, 2 and 3.
  ASSERT_EQ(p.total, 3);
  EXPECT_EQ(p.records[0].started_at, t - 1 * 60'000);
  EXPECT_EQ(p.records[2].started_at, t - 3 * 60'000);

  // An hour later, only what arrives now is young enough.
  now += 3'600'000;
  // The three kept records are now 61 to 63 minutes old, past the limit of 60, so this one is left
  // alone although the count would allow three.
  store->Add(MakeRecord(now));
  ASSERT_TRUE(store->Flush());
  p = store->List({});
  ASSERT_EQ(p.total, 1);
  EXPECT_EQ(p.records[0].started_at, now.load());
}

TEST_F(HistoryStoreTest, RetentionIsAppliedWhenTheFileIsOpened) {
  {
    auto store = Open();
    for (int i = 0; i < 10; ++i) store->Add(MakeRecord(1'000 + i));
    ASSERT_TRUE(store->Flush());
  }
  auto s = QuickSettings(db);
  // The first store left ten records; only the limit given at this opening can reduce them to
  // four.
  s.max_records = 4;
  auto store = Open(s);
  // Nothing is added or flushed first, so the list must already see the file with retention
  // applied.
  const Page p = store->List({});
  EXPECT_EQ(p.total, 4);
  ASSERT_EQ(p.records.size(), 4u);
  // Of 1'000 to 1'009 the newest four are 1'006 to 1'009, and the oldest of them is last.
  EXPECT_EQ(p.records.back().started_at, 1'006);
}

// Eight known records written through one store, for tests that name their results by id. The ids
// hold only for a fresh file and this order of adding, so a new record belongs at the end.
class HistoryFilterTest : public HistoryStoreTest {
 protected:
  void SetUp() override {
    // The store must be open before the first Add below, which writes through it.
    store = Open();
    // id 1..8: started_at, model, outcome, key
    Add(100, "a", "ok", "sk-a****1111");
    Add(200, "b", "timeout", "sk-a****1111");
    // This record and the next share the time 300, so their order in a list depends on the id
    // alone.
    Add(300, "a", "model not found", "sk-b****2222");
    Add(300, "a", "ok", "");
    Add(400, "b", "ok", "sk-b****2222");
    Add(500, "a", "Internal: gateway connection lost", "sk-a****1111");
    Add(600, "c", "ok", "sk-a****1111");
    Add(700, "a", "ok", "sk-a****1111");
    // Flushed here so that the tests find all eight in the file.
    ASSERT_TRUE(store->Flush());
  }
  void Add(std::int64_t at, std::string model, std::string outcome, std::string key) {
    Record r = MakeRecord(at, std::move(model), std::move(outcome));
    // MakeRecord sets the same key on every record; it is replaced here so that the key filter has
    // something to tell apart.
    r.key = std::move(key);
    store->Add(r);
  }
  // A member of the derived class goes before those of its base, so the store closes its file
  // before the temporary folder is removed.
  std::unique_ptr<Store> store;
};

TEST_F(HistoryFilterTest, FiltersPagesAndOrder) {
  // The total counts all matches, while ids are those of the requested page only, so the two
  // differ once paging applies.
  struct Case {
    const char* name;
    Query q;
    std::int64_t total;
    std::vector<std::int64_t> ids;
  };
  // Page 2 of size 3 skips (2 - 1) * 3 = 3 records, 8, 7 and 6, and shows 5, 4, 3. For the largest
  // page number, (page - 1) * 200 does not fit in 64 bits; the answer must still be an empty page
  // with the full total.
  const std::vector<Case> cases = {
      {"all, newest first; equal times by id", {}, 8, {8, 7, 6, 5, 4, 3, 2, 1}},
      {"model", {.model = "a"}, 5, {8, 6, 4, 3, 1}},
      {"ok", {.outcome = OutcomeFilter::Ok}, 5, {8, 7, 5, 4, 1}},
      {"failed", {.outcome = OutcomeFilter::Failed}, 3, {6, 3, 2}},
      {"key", {.key = "sk-b****2222"}, 2, {5, 3}},
      {"from inclusive, to exclusive", {.from = 300, .to = 500}, 3, {5, 4, 3}},
      {"from only", {.from = 600}, 2, {8, 7}},
      {"to only", {.to = 200}, 1, {1}},
      {"filters together", {.model = "a", .outcome = OutcomeFilter::Failed, .key = "sk-a****1111"}, 1, {6}},
      {"second page", {.page = 2, .size = 3}, 8, {5, 4, 3}},
      {"last page is short", {.page = 3, .size = 3}, 8, {2, 1}},
      {"past the end", {.page = 9, .size = 3}, 8, {}},
      {"far past the end", {.page = std::numeric_limits<std::int64_t>::max(), .size = 200}, 8, {}},
      {"no match", {.model = "zzz"}, 0, {}},
  };
  for (const auto& c : cases) {
    const Page p = store->List(c.q);
    EXPECT_EQ(p.total, c.total) << c.name;
    EXPECT_EQ(Ids(p), c.ids) << c.name;
    // Page and size come back as asked even when the page lies past the end.
    EXPECT_EQ(p.page, c.q.page) << c.name;
    EXPECT_EQ(p.size, c.q.size) << c.name;
    EXPECT_EQ(p.unavailable, "") << c.name;
  }
}

TEST_F(HistoryFilterTest, ClearRemovesEverythingIncludingWhatIsQueued) {
  // Not flushed, so it may still be in the queue when the clear begins; it has to be counted and
  // removed either way.
  store->Add(MakeRecord(800));
  const Cleared c = store->Clear();
  // Eight from the set-up and the one just added.
  EXPECT_EQ(c.removed, 9);
  EXPECT_EQ(c.unavailable, "");
  EXPECT_EQ(store->List({}).total, 0);
  // Ids are not reused after a clear: a page holding old ids cannot mistake new records for them.
  store->Add(MakeRecord(900));
  ASSERT_TRUE(store->Flush());
  // Ids 1 to 9 were used up before the clear, the queued record's included, so the next is 10.
  EXPECT_EQ(Ids(store->List({})), std::vector<std::int64_t>{10});
}

TEST_F(HistoryStoreTest, KeyRefusalsAreCountedByTimeAndAClearGivesBackTheLog) {
  auto store = Open();
  // Minutes 1 and 2 (Unix ms 60'000 to 179'999), and one refusal long before.
  for (const std::int64_t at : {60'000, 61'000, 119'999, 120'000, 5'000}) store->AddRefused(at);
  // Enough records to fill the write-ahead log, whose size is checked below.
  for (int i = 0; i < 500; ++i) store->Add(MakeRecord(70'000 + i));
  ASSERT_TRUE(store->Flush());
  // The start belongs to the range and the end does not: 120'000 counts here but not in the next
  // range, which gives 4 and then 3. Only the range from 0 takes in the refusal at 5'000, which
  // gives 5.
  EXPECT_EQ(store->Summarize({.from = 60'000, .to = 180'000, .buckets = 1}).refused_key, 4);
  EXPECT_EQ(store->Summarize({.from = 60'000, .to = 120'000, .buckets = 1}).refused_key, 3);
  EXPECT_EQ(store->Summarize({.from = 0, .to = 180'000, .buckets = 1}).refused_key, 5);
  // Not records: they neither show in the list nor push records out.
  EXPECT_EQ(store->List({}).total, 500);
  // Shows that the log holds something before the clear; otherwise its being empty afterwards
  // would prove nothing. The path is a temporary copy, so += leaves db as it is.
  ASSERT_GT(fs::file_size(fs::path(db) += "-wal"), 0u);

  const Cleared c = store->Clear();
  // The five refusals are removed too but are not part of this number, which counts records.
  EXPECT_EQ(c.removed, 500);
  EXPECT_EQ(store->Summarize({.from = 0, .to = 180'000, .buckets = 1}).refused_key, 0);
  // The log is emptied while the store is still open. It is not deleted, since file_size would
  // throw for a missing file.
  EXPECT_EQ(fs::file_size(fs::path(db) += "-wal"), 0u);
}

TEST_F(HistoryStoreTest, AFatalEndWritesWhatWasQueued) {
  // Forked without a new start, so that the child writes to this test's own folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The block runs in a forked child, which must end with code 1 and the message on its standard
  // error. The store is opened inside it because a fork carries over only the calling thread, not
  // a writer already running. The process ends within Fatal, so the store's destructor does not
  // run and cannot be what writes the queue.
  EXPECT_EXIT(
      {
        auto s = QuickSettings(db);
        // Nothing would be written before the end but for the end's own flush.
        s.batch_interval = std::chrono::hours(1);
        auto store = Open(s);
        for (int i = 0; i < 50; ++i) store->Add(MakeRecord(1'000 + i));
        logging::Fatal("start-up failed");
      },
      ::testing::ExitedWithCode(1), "start-up failed");
  // Opened only after the child has ended, so the 50 records can come only from the file it left.
  auto store = Open();
  EXPECT_EQ(store->List({}).total, 50);
}

TEST_F(HistoryStoreTest, SummaryWithNearestRankPercentilesAndBuckets) {
  auto store = Open();
  // Model "a": 20 records in [1000, 1500) with total 1..20 ms, every fourth failed, first byte only
  // on the even ones. Model "b": 2 records in [1500, 2000). One record before the range, one at its end.
  for (int i = 1; i <= 20; ++i) {
    // The times run from 1010 to 1200, so all twenty fall into the first of the four buckets. The
    // failures are i = 4, 8, 12, 16 and 20.
    Record r = MakeRecord(1000 + i * 10, "a", i % 4 == 0 ? "timeout" : "ok");
    r.total_ms = i;
    // Even i from 2 to 20 give first bytes of 1 to 10 ms. Records without one must be left out of
    // that ranking, not taken as 0.
    r.first_byte_ms = i % 2 == 0 ? std::optional<double>(i / 2.0) : std::nullopt;
    store->Add(r);
  }
  for (int i = 0; i < 2; ++i) {
    Record r = MakeRecord(1600 + i, "b");
    r.total_ms = 100 + i;
    r.first_byte_ms = 50 + i;
    store->Add(r);
  }
  // One millisecond before the range and exactly at its excluded end. Under a model of their own,
  // either one counted by mistake would appear as a third model.
  store->Add(MakeRecord(999, "c"));
  store->Add(MakeRecord(2000, "c"));
  ASSERT_TRUE(store->Flush());

  const Summary s = store->Summarize({.from = 1000, .to = 2000, .buckets = 4});
  EXPECT_EQ(s.unavailable, "");
  EXPECT_EQ(s.from, 1000);
  EXPECT_EQ(s.to, 2000);
  EXPECT_EQ(s.overall.count, 22);
  EXPECT_EQ(s.overall.failed, 5);
  // The failures are all from "a", but the rate is over both models' 22 records.
  EXPECT_DOUBLE_EQ(s.overall.error_rate, 5.0 / 22);
  // Totals 1..20, 100, 101: the 11th and the ceil(20.9) = 21st smallest.
  EXPECT_EQ(s.overall.total_p50, 11);
  EXPECT_EQ(s.overall.total_p95, 100);
  // First bytes 1..10, 50, 51: the 6th and the 12th smallest.
  EXPECT_EQ(s.overall.first_byte_p50, 6);
  EXPECT_EQ(s.overall.first_byte_p95, 51);

  // Models come by falling count, "a" with 20 before "b" with 2.
  ASSERT_EQ(s.models.size(), 2u);
  EXPECT_EQ(s.models[0].model, "a");
  EXPECT_EQ(s.models[0].count, 20);
  EXPECT_EQ(s.models[0].failed, 5);
  EXPECT_DOUBLE_EQ(s.models[0].error_rate, 0.25);
  EXPECT_EQ(s.models[0].total_p50, 10);
  // A product computed a hair above 19 would be rounded up to rank 20 and give 20 ms.
  EXPECT_EQ(s.models[0].total_p95, 19) << "ceil(0.95 * 20) = 19 exactly";
  // Ten values from 1 to 10: ranks ceil(5) = 5 and ceil(9.5) = 10.
  EXPECT_EQ(s.models[0].first_byte_p50, 5);
  EXPECT_EQ(s.models[0].first_byte_p95, 10);
  EXPECT_EQ(s.models[1].model, "b");
  // With two values the ranks are ceil(1) = 1 and ceil(1.9) = 2, so the percentiles are the
  // smaller and the larger total.
  EXPECT_EQ(s.models[1].total_p50, 100);
  EXPECT_EQ(s.models[1].total_p95, 101);

  ASSERT_EQ(s.series.size(), 4u);
  const std::vector<std::int64_t> starts = {1000, 1250, 1500, 1750};
  const std::vector<std::int64_t> counts = {20, 0, 2, 0};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(s.series[i].start, starts[i]) << i;
    // Each bucket ends where the next one starts and the last at the end of the range, so no time
    // is left out or counted twice.
    EXPECT_EQ(s.series[i].end, i + 1 < 4 ? starts[i + 1] : 2000) << i;
    EXPECT_EQ(s.series[i].count, counts[i]) << i;
  }
  // An empty bucket stays in the series, and its percentiles are unset, not 0, which would read as
  // a very fast answer.
  EXPECT_EQ(s.series[3].first_byte_p50, std::nullopt);
  EXPECT_EQ(s.series[2].first_byte_p50, 50);
  EXPECT_EQ(s.series[2].first_byte_p95, 51);
}

TEST_F(HistoryStoreTest, SummaryOfNothingAndUnevenBuckets) {
  auto store = Open();
  // Two milliseconds into the range, inside the first part, which runs from 1000 up to but not
  // including 1004.
  store->Add(MakeRecord(1'002));
  ASSERT_TRUE(store->Flush());
  // 10 ms in 3 parts: 1000, 1004 (ceil 3.33), 1007 (ceil 6.67), 1010; every millisecond in exactly one.
  const Summary s = store->Summarize({.from = 1000, .to = 1010, .buckets = 3});
  ASSERT_EQ(s.series.size(), 3u);
  EXPECT_EQ(s.series[0].start, 1000);
  // Rounding the start up agrees with taking floor((t - 1000) * 3 / 10) as the part of a time t:
  // 1003 gives 0 and 1004 gives 1.
  EXPECT_EQ(s.series[1].start, 1004);
  EXPECT_EQ(s.series[2].start, 1007);
  EXPECT_EQ(s.series[2].end, 1010);
  EXPECT_EQ(s.series[0].count, 1);

  const Summary empty = store->Summarize({.from = 5000, .to = 6000, .buckets = 2});
  EXPECT_EQ(empty.overall.count, 0);
  // Zero records must give a rate of 0, not the result of dividing 0 by 0.
  EXPECT_EQ(empty.overall.error_rate, 0);
  EXPECT_EQ(empty.overall.total_p50, std::nullopt);
  EXPECT_EQ(empty.overall.first_byte_p95, std::nullopt);
  EXPECT_TRUE(empty.models.empty());
  // A range without records still has all its buckets, so a chart keeps its time axis.
  EXPECT_EQ(empty.series.size(), 2u);
}

TEST_F(HistoryStoreTest, ModelsWithEqualCountsAreInNameOrder) {
  auto store = Open();
  // "y" occurs twice and comes first by count; "z" and "x" tie and are added against name order,
  // so only sorting by name puts "x" ahead.
  for (const char* m : {"z", "y", "x", "y"}) store->Add(MakeRecord(1'000, m));
  ASSERT_TRUE(store->Flush());
  const Summary s = store->Summarize({.from = 0, .to = 2'000, .buckets = 1});
  ASSERT_EQ(s.models.size(), 3u);
  EXPECT_EQ(s.models[0].model, "y");
  EXPECT_EQ(s.models[1].model, "x");
  EXPECT_EQ(s.models[2].model, "z");
}

// Adds from many threads while pages are read: nothing lost, and the sanitizers see the locking.
TEST_F(HistoryStoreTest, AddFromManyThreadsLosesNothing) {
  auto s = QuickSettings(db);
  // Well above the 16'000 records added, so none is dropped even if the writer falls far behind.
  s.queue_limit = 100'000;
  auto store = Open(s);
  constexpr int kThreads = 8;
  constexpr int kEach = 2'000;
  // Atomic because the reader thread tests it while this thread clears it.
  std::atomic<bool> adding{true};
  std::thread reader([&] {
    while (adding) {
      // Reading while the writer works must not report the file as locked or otherwise
      // unavailable.
      EXPECT_EQ(store->List({.size = 5}).unavailable, "");
      EXPECT_EQ(store->Summarize({.from = 0, .to = 1'000'000, .buckets = 10}).unavailable, "");
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own model name and its own span of 2'000 times, from 0 to 15'999 in
      // all, so a loss can be traced to a thread.
      for (int i = 0; i < kEach; ++i) store->Add(MakeRecord(t * kEach + i, "m" + std::to_string(t)));
    });
  }
  // All adding is over before the flush; a record added after it could be missing from the counts
  // below.
  for (auto& t : threads) t.join();
  ASSERT_TRUE(store->Flush());
  // Cleared only after the flush, so pages are read during the writing too, and before the join,
  // which would otherwise wait forever.
  adding = false;
  reader.join();
  EXPECT_EQ(store->Counters().written, static_cast<std::uint64_t>(kThreads * kEach));
  EXPECT_EQ(store->Counters().dropped, 0u);
  EXPECT_EQ(store->List({}).total, kThreads * kEach);
  // The excluded end 16'000 is one past the last time used, so the range takes in every record.
  const Summary sum = store->Summarize({.from = 0, .to = kThreads * kEach, .buckets = 1});
  ASSERT_EQ(sum.models.size(), static_cast<std::size_t>(kThreads));
  for (const auto& m : sum.models) EXPECT_EQ(m.count, kEach) << m.model;
}

TEST_F(HistoryStoreTest, ReadNewestOpensReadOnlyBesideAWriter) {
  auto store = Open();
  for (int i = 0; i < 5; ++i) store->Add(MakeRecord(1'000 + i));
  ASSERT_TRUE(store->Flush());
  // The store is still open here, so the read has to work next to a live writer.
  auto beside = ReadNewest(db, 3);
  ASSERT_TRUE(beside.ok()) << beside.error().Text();
  ASSERT_EQ(beside->size(), 3u);
  // The newest of 1'000 to 1'004 comes first.
  EXPECT_EQ((*beside)[0].started_at, 1'004);
  // When the last connection closes, SQLite moves the log's contents into the database file.
  store.reset();
  // With no writer left, the log files are gone and the file alone is read.
  auto alone = ReadNewest(db, 100);
  ASSERT_TRUE(alone.ok()) << alone.error().Text();
  // A limit above the number of records returns what there is.
  EXPECT_EQ(alone->size(), 5u);
  // Only 15 characters are compared because the 16th byte of SQLite's file header is a zero.
  EXPECT_EQ(ReadFile(db).substr(0, 15), "SQLite format 3") << "still a database";

  auto missing = ReadNewest(dir.path() / "none.db", 3);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "no request history at " + (dir.path() / "none.db").string());
}

// A file written before calls recorded the model name they asked for: read as it is, and given
// the column (empty for its records) when a writer opens it.
TEST_F(HistoryStoreTest, AFileFromBeforeTheAskedModelIsReadAndGainsIt) {
  // sqlite3_open creates a file but not its folder, and no store has run yet to make it.
  fs::create_directories(db.parent_path());
  sqlite3* old = nullptr;
  ASSERT_EQ(sqlite3_open(db.string().c_str(), &old), SQLITE_OK);
  // The table has every column but asked_model. The row gives no first_byte_ms, which leaves it
  // NULL.
  ASSERT_EQ(sqlite3_exec(old,
                         "CREATE TABLE requests (id INTEGER PRIMARY KEY AUTOINCREMENT, started_at INTEGER NOT NULL, "
                         "route TEXT NOT NULL, model TEXT NOT NULL, key TEXT NOT NULL, stream INTEGER NOT NULL, "
                         "status INTEGER NOT NULL, outcome TEXT NOT NULL, first_byte_ms REAL, total_ms REAL NOT NULL, "
                         "events INTEGER NOT NULL, bytes_in INTEGER NOT NULL, bytes_out INTEGER NOT NULL, gateway TEXT NOT NULL);"
                         "INSERT INTO requests (started_at, route, model, key, stream, status, outcome, total_ms, events, "
                         "bytes_in, bytes_out, gateway) VALUES (1000, '/v1/chat/completions', 'sim-chat', '', 0, 200, 'ok', 1, 0, 1, 1, '')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(old);

  // This must come before the store is opened: afterwards the column exists, and reading a file
  // without it would no longer be tested.
  auto before = ReadNewest(db, 10);
  ASSERT_TRUE(before.ok()) << before.error().Text();
  ASSERT_EQ(before->size(), 1u);
  EXPECT_EQ((*before)[0].asked_model, "");

  // Opening for writing adds the column to the existing table and keeps the row already there.
  auto store = Open();
  Record mapped = MakeRecord(2'000);
  mapped.asked_model = "claude-3-5-haiku";
  store->Add(mapped);
  ASSERT_TRUE(store->Flush());
  const Page p = store->List({});
  // The new record at 2'000 is listed before the old one at 1'000, so index 1 below is the row
  // from the old file.
  ASSERT_EQ(p.total, 2) << p.unavailable;
  EXPECT_EQ(p.records[0].asked_model, "claude-3-5-haiku");
  EXPECT_EQ(p.records[0].model, "sim-chat");
  EXPECT_EQ(p.records[1].asked_model, "");
}

}  // namespace
}  // namespace pellorand::history
