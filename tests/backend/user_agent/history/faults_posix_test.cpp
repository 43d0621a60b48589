// Files the history cannot use: locked by another connection, corrupt, unopenable, or on a full disk.
// Recording must go on without blocking, the reason must be told, and nothing may be deleted.
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <sqlite3.h>

#include "tests/backend/user_agent/history/fixture.hpp"

namespace pellorand::history {
namespace {

using namespace testing;

// Another program's connection to the same file.
class OtherConnection {
 public:
  explicit OtherConnection(const fs::path& db) { sqlite3_open(db.c_str(), &h_); }
  ~OtherConnection() { sqlite3_close(h_); }
  std::string Exec(const char* sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(h_, sql, nullptr, nullptr, &err);
    std::string text = rc == SQLITE_OK ? "" : (err ? err : sqlite3_errstr(rc));
    sqlite3_free(err);
    return text;
  }

 private:
  sqlite3* h_ = nullptr;
};

class HistoryFaultTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path db = dir.path() / "requests.db";
  std::shared_ptr<logging::CaptureLogger> log = std::make_shared<logging::CaptureLogger>();

  // The databases moved aside, without their companion files.
  std::vector<fs::path> Aside() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("requests.db.corrupt-") && !name.ends_with("-wal") && !name.ends_with("-shm")) {
        out.push_back(e.path());
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(HistoryFaultTest, LockedFileWaitsUntilTheLockGoes) {
  // A rollback-journal file under an exclusive lock: the store cannot even switch it to WAL.
  OtherConnection other(db);
  ASSERT_EQ(other.Exec("CREATE TABLE t (x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);"), "");

  auto s = QuickSettings(db);
  s.queue_limit = 5;
  Store store(s, log);
  EXPECT_FALSE(store.Flush());
  EXPECT_EQ(store.Unavailable(), "database is locked");
  // Adding never waits for the file: the queue keeps five, the rest are dropped and counted.
  for (int i = 0; i < 8; ++i) store.Add(MakeRecord(1'000 + i));
  EXPECT_EQ(store.Counters().dropped, 3u);

  const Page p = store.List({});
  EXPECT_EQ(p.unavailable, "database is locked");
  EXPECT_TRUE(p.records.empty());
  EXPECT_EQ(p.total, 0);
  EXPECT_EQ(store.Summarize({.from = 0, .to = 10'000, .buckets = 2}).unavailable, "database is locked");
  const Cleared c = store.Clear();
  EXPECT_EQ(c.unavailable, "database is locked");
  EXPECT_EQ(c.removed, 0);

  // Several tries fail while the lock is held; one warning says so.
  ASSERT_TRUE(Eventually([&] { return log->Contains("request history records dropped"); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Occurrences(log->Text(), "request history unavailable"), 1u) << log->Text();
  EXPECT_EQ(Occurrences(log->Text(), "request history records dropped"), 1u) << log->Text();

  ASSERT_EQ(other.Exec("ROLLBACK"), "");
  ASSERT_TRUE(Eventually([&] { return store.Unavailable().empty(); }));
  ASSERT_TRUE(store.Flush());
  EXPECT_EQ(store.List({}).total, 5) << "the queued records were kept for the file";
  EXPECT_EQ(store.Counters().written, 5u);
  EXPECT_EQ(store.Counters().dropped, 3u);
  EXPECT_TRUE(log->Contains("request history available again"));
}

TEST_F(HistoryFaultTest, WriterLockedOutWhileOpenResumesWithNothingLost) {
  Store store(QuickSettings(db), log);
  store.Add(MakeRecord(1'000));
  ASSERT_TRUE(store.Flush());

  OtherConnection other(db);
  ASSERT_EQ(other.Exec("BEGIN EXCLUSIVE"), "");
  for (int i = 0; i < 3; ++i) store.Add(MakeRecord(2'000 + i));
  EXPECT_FALSE(store.Flush());
  EXPECT_EQ(store.Unavailable(), "database is locked");
  std::this_thread::sleep_for(100ms);

  ASSERT_EQ(other.Exec("COMMIT"), "");
  ASSERT_TRUE(Eventually([&] { return store.Unavailable().empty(); }));
  ASSERT_TRUE(store.Flush());
  EXPECT_EQ(store.List({}).total, 4);
  EXPECT_EQ(store.Counters().dropped, 0u);
  EXPECT_EQ(Occurrences(log->Text(), "request history unavailable"), 1u) << log->Text();
}

std::string Garbage(std::size_t n) {
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

TEST_F(HistoryFaultTest, CorruptFileIsMovedAsideAndANewOneStarted) {
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const std::vector<Case> cases = {
      {"not a database",
       [&] {
         std::ofstream(db, std::ios::binary) << Garbage(8192);
         std::ofstream(fs::path(db.string() + "-wal"), std::ios::binary) << Garbage(100);
       }},
      {"damaged pages of a history",
       [&] {
         {
           Store earlier(QuickSettings(db), log);
           for (int i = 0; i < 300; ++i) earlier.Add(MakeRecord(i));
         }
         std::string bytes = ReadFile(db);
         ASSERT_GT(bytes.size(), 8192u);
         // The header page stays: the file still claims to be a database.
         bytes.replace(4096, bytes.size() - 4096, Garbage(bytes.size() - 4096));
         std::ofstream(db, std::ios::binary | std::ios::trunc) << bytes;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
    c.damage();
    const std::string before = ReadFile(db);
    const std::string wal_before = ReadFile(db.string() + "-wal");

    Store store(QuickSettings(db), log);
    ASSERT_TRUE(store.Flush());
    EXPECT_EQ(store.Unavailable(), "");
    const auto aside = Aside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(ReadFile(aside[0]), before) << "the old bytes are kept";
    EXPECT_TRUE(log->Contains("request history database corrupt, moved aside"));

    store.Add(MakeRecord(5'000));
    ASSERT_TRUE(store.Flush());
    EXPECT_EQ(store.List({}).total, 1);
    if (!wal_before.empty()) {
      // A log left behind would have been applied to the new file: it goes with its database.
      EXPECT_EQ(ReadFile(aside[0].string() + "-wal"), wal_before);
    }
  }
  EXPECT_FALSE(log->Contains("request history unavailable")) << log->Text();
}

TEST_F(HistoryFaultTest, DamageFoundByAReaderReplacesTheFile) {
  Store store(QuickSettings(db), log);
  for (int i = 0; i < 300; ++i) store.Add(MakeRecord(i));
  ASSERT_TRUE(store.Flush());
  // Everything into the file itself, then its table pages overwritten under the open store.
  ASSERT_EQ(OtherConnection(db).Exec("PRAGMA wal_checkpoint(TRUNCATE)"), "");
  std::string bytes = ReadFile(db);
  ASSERT_GT(bytes.size(), 8192u);
  const std::string damaged = bytes.replace(4096, bytes.size() - 4096, Garbage(bytes.size() - 4096));
  std::ofstream(db, std::ios::binary | std::ios::in) << damaged;

  EXPECT_EQ(store.List({}).unavailable, "database disk image is malformed");
  ASSERT_TRUE(Eventually([&] { return Aside().size() == 1; })) << log->Text();
  EXPECT_EQ(ReadFile(Aside()[0]), damaged);
  store.Add(MakeRecord(1'000));
  ASSERT_TRUE(store.Flush());
  const Page p = store.List({});
  EXPECT_EQ(p.unavailable, "");
  EXPECT_EQ(p.total, 1);
}

TEST_F(HistoryFaultTest, UnopenablePathsAreReported) {
  fs::create_directories(dir.path() / "a-folder.db");
  std::ofstream(dir.path() / "a-file") << "x";
  struct Case {
    fs::path path;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {dir.path() / "a-folder.db", "unable to open database file"},
      {dir.path() / "a-file" / "requests.db",
       "cannot create folder " + (dir.path() / "a-file").string() + ": Not a directory"},
  };
  for (const auto& c : cases) {
    Store store(QuickSettings(c.path), log);
    store.Add(MakeRecord(1));
    EXPECT_FALSE(store.Flush()) << c.path;
    EXPECT_EQ(store.Unavailable(), c.reason);
    EXPECT_EQ(store.List({}).unavailable, c.reason);
  }
  EXPECT_TRUE(fs::is_directory(dir.path() / "a-folder.db"));
}

// The disk-full run happens in a child process with a mount namespace of its own, on a tmpfs of
// 512 KiB: SQLite meets a real ENOSPC. Returns "" on success, "skip: ..." when no tmpfs can be
// mounted, otherwise what went wrong.
std::string FullDiskScenario(const fs::path& mount_point) {
  if (unshare(CLONE_NEWNS) != 0) return std::string("skip: unshare: ") + std::strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("skip: private mounts: ") + std::strerror(errno);
  }
  if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=512k") != 0) {
    return std::string("skip: mount tmpfs: ") + std::strerror(errno);
  }
  const fs::path filler = mount_point / "filler";
  std::ofstream(filler, std::ios::binary) << std::string(256 * 1024, 'f');

  auto log = std::make_shared<logging::CaptureLogger>();
  auto s = QuickSettings(mount_point / "data" / "requests.db");
  s.queue_limit = 20;
  Store store(s, log);
  if (!store.Flush()) return "store did not open: " + store.Unavailable();

  Record big = MakeRecord(1);
  big.outcome = std::string(4000, 'x');
  for (int i = 0; i < 1000 && store.Unavailable().empty(); ++i) {
    big.started_at = i;
    store.Add(big);
    store.Flush();
  }
  if (store.Unavailable() != "database or disk is full") return "reason: " + store.Unavailable();
  // The file still opens and refuses each batch: what waits in memory (the queue and the batch being
  // tried, each at most the queue's bound) stays bounded however long that lasts, the oldest going.
  for (int pass = 0; pass < 40; ++pass) {
    for (int i = 0; i < 15; ++i) store.Add(big);
    std::this_thread::sleep_for(15ms);
    if (store.Counters().waiting > 2 * s.queue_limit) {
      return "held " + std::to_string(store.Counters().waiting) + " records in memory";
    }
  }
  const Counts full = store.Counters();
  if (full.dropped == 0) return "nothing dropped while the disk was full";
  if (store.List({}).dropped != full.dropped) return "the page is not told of the drops";

  std::error_code ec;
  fs::remove(filler, ec);
  if (!Eventually([&] { return store.Unavailable().empty(); })) return "no recovery: " + store.Unavailable();
  if (!store.Flush()) return "flush after recovery: " + store.Unavailable();
  const Counts after = store.Counters();
  if (after.written <= full.written) return "nothing written after recovery";
  const Page p = store.List({});
  if (static_cast<std::uint64_t>(p.total) != after.written) {
    return "records in the file " + std::to_string(p.total) + " != written " + std::to_string(after.written);
  }
  if (Occurrences(log->Text(), "request history unavailable") != 1) return "warnings: " + log->Text();
  return "";
}

TEST_F(HistoryFaultTest, FullDiskDropsRecordsAndRecovers) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    const std::string report = FullDiskScenario(dir.path());
    [[maybe_unused]] auto n = write(fds[1], report.data(), report.size());
    _exit(report.empty() ? 0 : report.starts_with("skip:") ? 77 : 1);
  }
  close(fds[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died: " << report;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << report;
  EXPECT_EQ(WEXITSTATUS(status), 0) << report;
  EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace pellorand::history
