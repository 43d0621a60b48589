#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "backend/user_agent/history/history.hpp"
#include "backend/user_agent/history/sqlite.hpp"
#include "backend/user_agent/history/summary.hpp"
#include "core/logging/process_log.hpp"

namespace pellorand::history {

namespace fs = std::filesystem;
using sqlite::Connection;
using sqlite::Statement;
using sqlite::Status;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS requests (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  started_at INTEGER NOT NULL,
  route TEXT NOT NULL,
  model TEXT NOT NULL,
  key TEXT NOT NULL,
  stream INTEGER NOT NULL,
  status INTEGER NOT NULL,
  outcome TEXT NOT NULL,
  first_byte_ms REAL,
  total_ms REAL NOT NULL,
  events INTEGER NOT NULL,
  bytes_in INTEGER NOT NULL,
  bytes_out INTEGER NOT NULL,
  gateway TEXT NOT NULL,
  asked_model TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS requests_started_at ON requests (started_at);
CREATE TABLE IF NOT EXISTS refusals (
  minute INTEGER PRIMARY KEY,
  count INTEGER NOT NULL
);
)";

// Calls refused for their key, counted per minute of their arrival.
constexpr std::string_view kCountRefused =
    "INSERT INTO refusals (minute, count) VALUES (?, ?) ON CONFLICT (minute) DO UPDATE SET count = count + excluded.count";
constexpr std::int64_t kMinuteMs = 60'000;

constexpr std::string_view kInsert =
    "INSERT INTO requests (started_at, route, model, key, stream, status, outcome, first_byte_ms, total_ms, "
    "events, bytes_in, bytes_out, gateway, asked_model) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

std::string PathText(const fs::path& p) {
  const auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

fs::path WithSuffix(fs::path p, std::string_view suffix) {
  p += std::string(suffix);
  return p;
}

Status Failure(std::string text) { return {SQLITE_CANTOPEN, std::move(text)}; }

}  // namespace

class Store::Impl {
 public:
  Impl(StoreSettings s, std::shared_ptr<logging::Logger> log) : s_(std::move(s)), log_(std::move(log)) {
    thread_ = std::thread([this] { Run(); });
    exit_flush_ = logging::AddExitFlush([this] { Flush(s_.exit_wait); });
  }

  ~Impl() {
    logging::RemoveExitFlush(exit_flush_);
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

  void Add(Record r) {
    std::size_t n = 0;
    {
      std::lock_guard lk(mu_);
      if (queue_.size() >= s_.queue_limit) {
        ++dropped_;
        return;
      }
      queue_.push_back(std::move(r));
      ++enqueued_;
      n = queue_.size();
    }
    // Half full: the writer takes the queue now rather than at its next interval.
    if (n == HalfQueue()) cv_.notify_one();
  }

  void AddRefused(std::int64_t at) {
    std::lock_guard lk(mu_);
    ++refused_[at / kMinuteMs];
  }

  Page List(const Query& q) const {
    Page p;
    p.page = q.page;
    p.size = q.size;
    p.dropped = Counters().dropped;
    p.unavailable = WaitFirstTry();
    if (!p.unavailable.empty()) return p;
    // A page far beyond the end is simply empty.
    const std::int64_t offset = q.page - 1 > std::numeric_limits<std::int64_t>::max() / std::max<std::int64_t>(1, q.size)
                                    ? std::numeric_limits<std::int64_t>::max()
                                    : (q.page - 1) * q.size;
    Connection c;
    Status st = OpenReader(c);
    if (!st) st = sqlite::ListRecords(c, q, q.size, offset, p.records, p.total);
    if (st) {
      ReadFailed(st);
      p.records.clear();
      p.total = 0;
      p.unavailable = st.text;
    }
    return p;
  }

  Summary Summarize(const Range& r) const {
    std::vector<Sample> samples;
    std::int64_t refused = 0;
    std::string unavailable = WaitFirstTry();
    if (unavailable.empty()) {
      Status st = ReadSamples(r, samples, refused);
      if (st) {
        ReadFailed(st);
        samples.clear();
        refused = 0;
        unavailable = st.text;
      }
    }
    Summary out = SummarizeSamples(samples, r);
    out.refused_key = refused;
    out.unavailable = std::move(unavailable);
    out.dropped = Counters().dropped;
    return out;
  }

  Cleared Clear() {
    Flush(std::chrono::milliseconds::max());
    Cleared out;
    out.unavailable = WaitFirstTry();
    if (!out.unavailable.empty()) return out;
    Connection c;
    Status st = OpenReader(c);
    if (!st) st = c.Exec("DELETE FROM requests");
    if (!st) out.removed = c.Changes();
    if (!st) st = c.Exec("DELETE FROM refusals");
    if (st) {
      ReadFailed(st);
      out.unavailable = st.text;
      out.removed = 0;
    } else {
      TruncateLog(c);
    }
    return out;
  }

  std::string Unavailable() const {
    std::lock_guard lk(mu_);
    return unavailable_;
  }

  bool Flush(std::chrono::milliseconds limit) {
    const auto deadline = limit == std::chrono::milliseconds::max() ? SteadyClock::time_point::max()
                                                                     : SteadyClock::now() + limit;
    std::unique_lock lk(mu_);
    if (!settled_cv_.wait_until(lk, deadline, [&] { return first_try_done_; })) return false;
    const std::uint64_t target = enqueued_;
    flush_wanted_ = true;
    cv_.notify_one();
    settled_cv_.wait_until(lk, deadline, [&] { return settled_ >= target || !unavailable_.empty(); });
    return settled_ >= target && unavailable_.empty();
  }

  Counts Counters() const {
    std::lock_guard lk(mu_);
    return {written_, dropped_, waiting_};
  }

 private:
  std::size_t HalfQueue() const { return std::max<std::size_t>(1, s_.queue_limit / 2); }

  // The writer thread: batches, retention, and retries of an unusable file.
  void Run() {
    TryOpen();
    {
      std::lock_guard lk(mu_);
      first_try_done_ = true;
    }
    settled_cv_.notify_all();
    auto next_batch = SteadyClock::now() + s_.batch_interval;
    for (;;) {
      bool stopping = false;
      bool check = false;
      {
        std::unique_lock lk(mu_);
        // Retries and retention are looked at on each pass: their intervals are far longer than a batch's.
        cv_.wait_until(lk, next_batch, [&] {
          return stop_ || flush_wanted_ || check_wanted_ || (conn_.IsOpen() && queue_.size() >= HalfQueue());
        });
        flush_wanted_ = false;
        check = std::exchange(check_wanted_, false);
        stopping = stop_;
      }
      const auto now = SteadyClock::now();
      // A reader saw damage: opening again runs the integrity check and replaces a corrupt file.
      if (check && conn_.IsOpen()) CloseWriter(/*keep_log=*/true);
      bool reopened = false;
      if (!conn_.IsOpen() && !stopping && (check || now >= next_retry_)) reopened = TryOpen();
      std::size_t written = 0;
      std::size_t lost = 0;
      if (conn_.IsOpen()) {
        lost = TakeQueue();
        if (!pending_.empty() || !pending_refused_.empty()) written = WritePending();
        if (conn_.IsOpen() && now >= next_prune_) Prune();
      }
      // Available again only once the file takes writes: a lock held on a file that opens would
      // otherwise flip the state (and the log) on every try.
      if (reopened && conn_.IsOpen()) SetAvailable();
      // Published after retention, so that Flush returns on a pruned file.
      Settle(written, lost + (stopping ? DropAll() : 0));
      ReportDrops();
      if (stopping) break;
      if (now >= next_batch) next_batch = now + s_.batch_interval;
    }
    CloseWriter();
  }

  // Opens the file (a corrupt one is replaced) and applies retention; false when that failed.
  bool TryOpen() {
    next_retry_ = SteadyClock::now() + s_.retry_interval;
    Status st = OpenWriter();
    if (st.Corrupt()) {
      st = MoveAside(st);
      if (!st) st = OpenWriter();
    }
    if (st) {
      Fail(st);
      return false;
    }
    Prune();
    return conn_.IsOpen();
  }

  Status OpenWriter() {
    CloseWriter();
    const fs::path dir = s_.path.parent_path();
    std::error_code ec;
    if (!dir.empty()) fs::create_directories(dir, ec);
    if (ec) return Failure(fmt::format("cannot create folder {}: {}", PathText(dir), ec.message()));
    if (Status st = conn_.Open(s_.path, Connection::Mode::Create, s_.busy_timeout)) return st;
    std::string text;
    // Write-ahead logging lets the page's queries read beside the writer.
    if (Status st = conn_.QueryText("PRAGMA journal_mode=WAL", text)) return st;
    if (text != "wal") return Failure(fmt::format("journal mode {} instead of wal", text));
    // In WAL mode this loses no consistency, only the last commits on a power cut.
    if (Status st = conn_.Exec("PRAGMA synchronous=NORMAL")) return st;
    if (Status st = conn_.QueryText("PRAGMA quick_check", text)) return st;
    if (text != "ok") return {SQLITE_CORRUPT, fmt::format("database disk image is malformed: {}", text)};
    if (Status st = conn_.Exec(kSchema)) return st;
    // Files from before the model names: the column joins them, empty for their records.
    if (!sqlite::HasAskedModel(conn_)) {
      if (Status st = conn_.Exec("ALTER TABLE requests ADD COLUMN asked_model TEXT NOT NULL DEFAULT ''")) return st;
    }
    return conn_.Prepare(kInsert, insert_);
  }

  void CloseWriter(bool keep_log = false) {
    insert_ = Statement();
    if (keep_log) conn_.KeepLogOnClose();
    conn_.Close();
  }

  // Renames the file and its companions to <name>.corrupt-<UTC time>[-n]: kept for a person to look
  // at, never deleted.
  Status MoveAside(const Status& cause) {
    CloseWriter(/*keep_log=*/true);
    const std::string stamp = fmt::format("{:%Y%m%dT%H%M%SZ}", fmt::gmtime(std::time(nullptr)));
    fs::path aside = WithSuffix(s_.path, ".corrupt-" + stamp);
    std::error_code ec;
    for (int i = 2; fs::exists(aside, ec); ++i) aside = WithSuffix(s_.path, fmt::format(".corrupt-{}-{}", stamp, i));
    fs::rename(s_.path, aside, ec);
    if (ec) return Failure(fmt::format("cannot move the corrupt database aside: {}", ec.message()));
    // A log or index left behind would be applied to the new file.
    for (std::string_view companion : {"-wal", "-shm"}) {
      const fs::path from = WithSuffix(s_.path, companion);
      if (!fs::exists(from, ec)) continue;
      fs::rename(from, WithSuffix(aside, companion), ec);
      if (ec) return Failure(fmt::format("cannot move the corrupt database aside: {}", ec.message()));
    }
    log_->Warn("request history database corrupt, moved aside",
               {{"error", cause.text}, {"path", PathText(s_.path)}, {"moved_to", PathText(aside)}});
    return {};
  }

  void Fail(const Status& st) {
    CloseWriter();
    next_retry_ = SteadyClock::now() + s_.retry_interval;
    bool first = false;
    {
      std::lock_guard lk(mu_);
      first = unavailable_.empty();
      unavailable_ = st.text;
    }
    settled_cv_.notify_all();
    if (first) log_->Warn("request history unavailable", {{"error", st.text}, {"path", PathText(s_.path)}});
  }

  void SetAvailable() {
    bool was_unavailable = false;
    {
      std::lock_guard lk(mu_);
      was_unavailable = !unavailable_.empty();
      unavailable_.clear();
    }
    if (was_unavailable) log_->Info("request history available again", {{"path", PathText(s_.path)}});
  }

  // Takes what callers queued; returns how many of the oldest records were dropped because a file
  // that opens but refuses writes (a full disk, a lock held long) would otherwise make the batch
  // grow without bound.
  std::size_t TakeQueue() {
    std::lock_guard lk(mu_);
    if (pending_.empty()) {
      // The emptied vector keeps its capacity for the next records.
      pending_.swap(queue_);
    } else {
      std::move(queue_.begin(), queue_.end(), std::back_inserter(pending_));
      queue_.clear();
    }
    for (const auto& [minute, n] : refused_) pending_refused_[minute] += n;
    refused_.clear();
    std::size_t lost = 0;
    if (pending_.size() > s_.queue_limit) {
      lost = pending_.size() - s_.queue_limit;
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(lost));
    }
    return lost;
  }

  // The number of records written. A failed batch stays pending for the next try; a corrupt file
  // is replaced and the batch written to the new one.
  std::size_t WritePending() {
    Status st = WriteBatch();
    if (st.Corrupt()) {
      st = MoveAside(st);
      if (!st) st = OpenWriter();
      if (!st) st = WriteBatch();
    }
    if (st) {
      Fail(st);
      return 0;
    }
    const auto n = pending_.size();
    pending_.clear();
    pending_refused_.clear();
    return n;
  }

  void Settle(std::size_t written, std::size_t dropped) {
    {
      std::lock_guard lk(mu_);
      settled_ += written + dropped;
      written_ += written;
      dropped_ += dropped;
      waiting_ = queue_.size() + pending_.size();
    }
    settled_cv_.notify_all();
  }

  // One transaction for the whole batch: thousands of records cost one commit.
  Status WriteBatch() {
    if (Status st = conn_.Exec("BEGIN IMMEDIATE")) return st;
    std::vector<std::pair<std::uint64_t, std::int64_t>> ids;
    for (const auto& r : pending_) {
      insert_.Bind(1, r.started_at);
      insert_.Bind(2, std::string_view(r.route));
      insert_.Bind(3, std::string_view(r.model));
      insert_.Bind(4, std::string_view(r.key));
      insert_.Bind(5, std::int64_t{r.stream});
      insert_.Bind(6, std::int64_t{r.status});
      insert_.Bind(7, std::string_view(r.outcome));
      insert_.Bind(8, r.first_byte_ms);
      insert_.Bind(9, r.total_ms);
      insert_.Bind(10, r.events);
      insert_.Bind(11, r.bytes_in);
      insert_.Bind(12, r.bytes_out);
      insert_.Bind(13, std::string_view(r.gateway));
      insert_.Bind(14, std::string_view(r.asked_model));
      bool row = false;
      Status st = insert_.Step(row);
      insert_.Reset();
      if (st) {
        (void)conn_.Exec("ROLLBACK");
        return st;
      }
      if (r.call != 0 && s_.written) ids.emplace_back(r.call, conn_.LastInsertId());
    }
    if (!pending_refused_.empty()) {
      Statement count;
      Status st = conn_.Prepare(kCountRefused, count);
      for (auto it = pending_refused_.begin(); !st && it != pending_refused_.end(); ++it) {
        count.Bind(1, it->first);
        count.Bind(2, it->second);
        bool row = false;
        st = count.Step(row);
        count.Reset();
      }
      if (st) {
        (void)conn_.Exec("ROLLBACK");
        return st;
      }
    }
    Status st = conn_.Exec("COMMIT");
    if (st) {
      (void)conn_.Exec("ROLLBACK");
      return st;
    }
    for (const auto& [call, id] : ids) s_.written(call, id);
    return st;
  }

  void Prune() {
    next_prune_ = SteadyClock::now() + s_.prune_interval;
    std::int64_t removed = 0;
    auto run = [&](std::string_view sql, std::int64_t param) -> Status {
      Statement s;
      if (Status st = conn_.Prepare(sql, s)) return st;
      s.Bind(1, param);
      bool row = false;
      if (Status st = s.Step(row)) return st;
      removed += conn_.Changes();
      return {};
    };
    Status st;
    if (s_.max_age.count() > 0) {
      st = run("DELETE FROM requests WHERE started_at < ?", s_.now() - s_.max_age.count());
    }
    if (!st && s_.max_records > 0) {
      st = run(
          "DELETE FROM requests WHERE id IN "
          "(SELECT id FROM requests ORDER BY started_at DESC, id DESC LIMIT -1 OFFSET ?)",
          s_.max_records);
    }
    if (!st && s_.max_age.count() > 0) {
      const auto before = removed;
      st = run("DELETE FROM refusals WHERE minute < ?", (s_.now() - s_.max_age.count()) / kMinuteMs);
      removed = before;
    }
    if (st.Corrupt()) {
      st = MoveAside(st);
      if (!st) st = OpenWriter();
    }
    if (st) {
      Fail(st);
      return;
    }
    if (removed > 0) {
      log_->Debug("request history pruned", {{"removed", removed}});
      TruncateLog(conn_);
    }
  }

  // Gives back the disk space a large delete left in the write-ahead log, which otherwise keeps its
  // largest size. Best effort: readers in the middle of a query make it wait for another time.
  static void TruncateLog(Connection& c) { (void)c.Exec("PRAGMA wal_checkpoint(TRUNCATE)"); }

  // Stopping: what could not be written is dropped.
  std::size_t DropAll() {
    std::size_t n = pending_.size();
    pending_.clear();
    std::lock_guard lk(mu_);
    n += queue_.size();
    queue_.clear();
    return n;
  }

  // One warning per burst of drops (a burst ends at a pass of the writer without new drops), so a
  // stalled database does not flood the log; counted on the writer, not the caller's thread.
  void ReportDrops() {
    std::uint64_t dropped = 0;
    {
      std::lock_guard lk(mu_);
      dropped = dropped_;
    }
    if (dropped > dropped_seen_) {
      if (!in_burst_) {
        log_->Warn("request history records dropped",
                   {{"dropped", dropped - dropped_seen_}, {"queue_limit", s_.queue_limit}});
      }
      in_burst_ = true;
    } else {
      in_burst_ = false;
    }
    dropped_seen_ = dropped;
  }

  std::string WaitFirstTry() const {
    std::unique_lock lk(mu_);
    settled_cv_.wait(lk, [&] { return first_try_done_; });
    return unavailable_;
  }

  Status ReadSamples(const Range& r, std::vector<Sample>& out, std::int64_t& refused) const {
    Connection c;
    if (Status st = OpenReader(c)) return st;
    {
      Statement sum;
      if (Status st = c.Prepare("SELECT COALESCE(SUM(count), 0) FROM refusals WHERE minute >= ? AND minute < ?", sum)) {
        return st;
      }
      // Every minute that overlaps the range.
      sum.Bind(1, r.from / kMinuteMs);
      sum.Bind(2, (r.to + kMinuteMs - 1) / kMinuteMs);
      bool row = false;
      if (Status st = sum.Step(row)) return st;
      refused = row ? sum.Int(0) : 0;
    }
    Statement s;
    if (Status st = c.Prepare(
            "SELECT model, started_at, outcome = 'ok', first_byte_ms, total_ms FROM requests "
            "WHERE started_at >= ? AND started_at < ?",
            s)) {
      return st;
    }
    s.Bind(1, r.from);
    s.Bind(2, r.to);
    for (;;) {
      bool row = false;
      if (Status st = s.Step(row)) return st;
      if (!row) return {};
      out.push_back(Sample{.model = s.Text(0),
                           .started_at = s.Int(1),
                           .ok = s.Int(2) != 0,
                           .first_byte_ms = s.OptDouble(3),
                           .total_ms = s.Double(4)});
    }
  }

  // Queries run on the caller's thread with a connection of their own; WAL lets them run beside the
  // writer. Without CREATE: a file moved aside is not made again behind the writer's back.
  Status OpenReader(Connection& c) const {
    Status st = c.Open(s_.path, Connection::Mode::ReadWrite, s_.busy_timeout);
    c.KeepLogOnClose();
    return st;
  }

  void ReadFailed(const Status& st) const {
    if (!st.Corrupt()) return;
    {
      std::lock_guard lk(mu_);
      check_wanted_ = true;
    }
    cv_.notify_one();
  }

  const StoreSettings s_;
  const std::shared_ptr<logging::Logger> log_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;          // wakes the writer
  mutable std::condition_variable settled_cv_;  // wakes Flush and the first readers
  std::vector<Record> queue_;
  std::uint64_t enqueued_ = 0;  // records ever queued
  std::uint64_t settled_ = 0;   // of those, written or dropped (in queue order)
  std::uint64_t written_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t waiting_ = 0;
  std::map<std::int64_t, std::int64_t> refused_;  // minute to count, not yet taken by the writer
  bool stop_ = false;
  bool flush_wanted_ = false;
  mutable bool check_wanted_ = false;
  bool first_try_done_ = false;
  std::string unavailable_;

  // The writer thread's own.
  Connection conn_;
  Statement insert_;
  std::vector<Record> pending_;
  std::map<std::int64_t, std::int64_t> pending_refused_;
  SteadyClock::time_point next_prune_{};
  SteadyClock::time_point next_retry_{};
  std::uint64_t dropped_seen_ = 0;
  bool in_burst_ = false;

  std::thread thread_;
  std::uint64_t exit_flush_ = 0;
};

Store::Store(StoreSettings settings, std::shared_ptr<logging::Logger> logger)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(logger))) {}
Store::~Store() = default;
void Store::Add(Record r) { impl_->Add(std::move(r)); }
void Store::AddRefused(std::int64_t at) { impl_->AddRefused(at); }
Page Store::List(const Query& q) const { return impl_->List(q); }
Summary Store::Summarize(const Range& r) const { return impl_->Summarize(r); }
Cleared Store::Clear() { return impl_->Clear(); }
std::string Store::Unavailable() const { return impl_->Unavailable(); }
bool Store::Flush(std::chrono::milliseconds limit) { return impl_->Flush(limit); }
Counts Store::Counters() const { return impl_->Counters(); }

Result<std::vector<Record>> ReadNewest(const fs::path& path, std::int64_t limit, const Query& q) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return Errorf("no request history at {}", PathText(path));
  Connection c;
  Status st = c.Open(path, Connection::Mode::ReadOnly, StoreSettings{}.busy_timeout);
  std::vector<Record> out;
  std::int64_t total = 0;
  if (!st) st = sqlite::ListRecords(c, q, limit, 0, out, total);
  if (st) return Errorf("cannot read request history {}: {}", PathText(path), st.text);
  return out;
}

}  // namespace pellorand::history
