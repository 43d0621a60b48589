#pragma once
// The request history: one record per relayed call, kept in an SQLite file beside the logs. Recording
// never touches the disk on the caller's thread, and a database that cannot be used costs the relay
// nothing: the history then reports itself unavailable with the reason.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/logging/logger.hpp"
#include "core/utils/error.hpp"
#include "core/utils/unix_time.hpp"

namespace pellorand::history {

// The outcome of a call that succeeded; any other outcome is the error text the caller got.
inline constexpr std::string_view kOk = "ok";

// Members without a value of their own are written `{}`, so designated initializers may leave them out.
struct Record {
  std::int64_t id = 0;          // the row id, given when the record is written
  std::int64_t started_at = 0;  // Unix ms when the request arrived
  std::string route{};
  std::string model{};  // the body's "model" text, "" when none
  std::string key{};    // the client key masked as the log shows it, "" when none was presented
  bool stream = false;
  int status = 0;  // the HTTP status the caller got
  std::string outcome{};
  std::optional<double> first_byte_ms{};  // none when nothing was written to the caller
  double total_ms = 0;
  std::int64_t events = 0;  // server-sent events written, the closing one included
  std::int64_t bytes_in = 0;
  std::int64_t bytes_out = 0;
  std::string gateway{};  // the gateway address, "" when none was chosen
  // The name the caller asked for when a model name rule gave the call to `model`; "" otherwise.
  std::string asked_model{};
  // In memory only, never written: the number under which the relay kept the call's bodies (0 for
  // none), told back with the record's id once it is written (StoreSettings::written).
  std::uint64_t call = 0;

  bool ok() const { return outcome == kOk; }
};

enum class OutcomeFilter { Any, Ok, Failed };

// The filters and page of ListRequests. Empty texts and zero times mean "any".
struct Query {
  std::string model{};
  OutcomeFilter outcome = OutcomeFilter::Any;
  std::string key{};
  std::int64_t from = 0;  // Unix ms, inclusive
  std::int64_t to = 0;    // Unix ms, exclusive
  std::int64_t page = 1;
  std::int64_t size = 20;
};

// Bounds of the page's arguments: a page of records and a chart's bars stay readable and cheap.
inline constexpr std::int64_t kMaxPageSize = 200;
inline constexpr std::int64_t kMaxBuckets = 200;
// The latest time accepted (the end of the year 9999 in Unix ms), so that sums of times cannot overflow.
inline constexpr std::int64_t kMaxTimeMs = 253'402'300'799'999;

// The time range of RequestSummary, split into `buckets` equal parts.
struct Range {
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::int64_t buckets = 24;
};

struct Page {
  std::vector<Record> records{};  // newest first
  std::int64_t total = 0;         // every record matching the filters
  std::int64_t page = 1;
  std::int64_t size = 20;
  std::string unavailable{};  // "" while the history works, else the reason
  std::uint64_t dropped = 0;  // records lost since the program started (the file refused them too long)
};

struct Stats {
  std::string model{};  // empty for the overall figures
  std::int64_t count = 0;
  std::int64_t failed = 0;
  double error_rate = 0;
  std::optional<double> first_byte_p50{}, first_byte_p95{}, total_p50{}, total_p95{};
};

struct Bucket {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t count = 0;
  std::int64_t failed = 0;
  std::optional<double> first_byte_p50{}, first_byte_p95{};
};

struct Summary {
  std::int64_t from = 0;
  std::int64_t to = 0;
  Stats overall{};
  std::vector<Stats> models{};   // by count, highest first
  std::vector<Bucket> series{};  // oldest first
  // Calls refused because their client key was not known: counted, never recorded, since they say
  // nothing about the person's own calls and could push real records out.
  std::int64_t refused_key = 0;
  std::string unavailable{};
  std::uint64_t dropped = 0;  // as in Page
};

struct Cleared {
  std::int64_t removed = 0;
  std::string unavailable{};
};

struct Counts {
  std::uint64_t written = 0;
  // Never written: the queue was full, the file refused writes for longer than the queue holds
  // (the oldest go), or the store stopped while unusable.
  std::uint64_t dropped = 0;
  std::uint64_t waiting = 0;  // held in memory for the writer
};

struct StoreSettings {
  // Relative paths are taken from the working folder, like the log folder.
  std::filesystem::path path = "data/requests.db";
  // Retention: older records, and records beyond the newest max_records, are pruned (0 turns either off).
  std::chrono::milliseconds max_age = std::chrono::days(30);
  std::int64_t max_records = 100'000;
  // How long records gather before one transaction writes them: few commits under load, and at
  // most this much history lost when the process is killed.
  std::chrono::milliseconds batch_interval = std::chrono::milliseconds(200);
  // Records waiting for the writer, and separately the most a batch the file keeps refusing may
  // hold; beyond it records are dropped (new ones while the queue is full, the oldest of the batch
  // while the file opens but refuses writes), so a stalled or full database costs bounded memory
  // (several seconds of the heaviest load).
  std::size_t queue_limit = 20'000;
  // How often retention is applied; pruning between batches would only repeat the same work.
  std::chrono::milliseconds prune_interval = std::chrono::minutes(1);
  // How often an unusable database is tried again, so a lock that goes away lets recording resume.
  std::chrono::milliseconds retry_interval = std::chrono::seconds(30);
  // How long a statement waits for another connection's lock: another instance's transactions are
  // brief, and waiting longer would only hold records in memory.
  std::chrono::milliseconds busy_timeout = std::chrono::seconds(2);
  // How long the end of the process (a fatal error included) waits for queued records: the disk
  // may not answer, and the end must come.
  std::chrono::milliseconds exit_wait = std::chrono::seconds(2);
  // Told, on the writer thread, the id each record with a call number got, once its batch is
  // committed: what the relay kept of the call is found by the record's id.
  std::function<void(std::uint64_t call, std::int64_t id)> written;
  // Unix ms now, for retention; tests move it.
  std::function<std::int64_t()> now = NowUnixMs;
};

// The store of one history file: a writer thread of its own, queries on the caller's thread.
class Store {
 public:
  // Never fails: the file is opened on the writer thread, and a file that cannot be used leaves the
  // store unavailable (a warning logged once) until a later try succeeds.
  Store(StoreSettings settings, std::shared_ptr<logging::Logger> logger);
  // Writes what is queued when the database can take it, then stops the writer.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // From any thread; never waits for the database. The record is dropped (and counted) when the
  // queue is full.
  void Add(Record r);
  // Counts one call refused for its client key, at Unix ms `at` (shown as Summary::refused_key).
  void AddRefused(std::int64_t at);

  // q and r as ParseQuery and ParseRange give them.
  Page List(const Query& q) const;
  Summary Summarize(const Range& r) const;
  // Removes every record written so far (queued records are written first).
  Cleared Clear();

  // "" while the history works, else the reason ("database is locked", ...).
  std::string Unavailable() const;
  // Returns once every record added before the call is written or dropped (true), or as soon as
  // the database is unavailable or `limit` has passed (false; records then wait for the next try).
  bool Flush(std::chrono::milliseconds limit = std::chrono::milliseconds::max());
  Counts Counters() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// The newest `limit` records of a history file that match q, opened read-only (another instance
// may be writing).
Result<std::vector<Record>> ReadNewest(const std::filesystem::path& path, std::int64_t limit, const Query& q = {});

// The forms in which records leave the program: one JSON object a line (the page's keys), or CSV
// with a header line (RFC 4180: fields with a comma, a quote or a line break are quoted).
enum class Format { Jsonl, Csv };
Result<Format> ParseFormat(std::string_view name);  // "jsonl" or "csv"
std::string_view FormatExtension(Format f);         // "jsonl", "csv"
// The header line of the format ("" for JSON Lines), then one line per record.
std::string ExportHeader(Format f);
std::string ExportLine(const Record& r, Format f);

// Where exported text goes, a piece at a time; a failure stops the export.
using Sink = std::function<Error(std::string_view)>;
// Bytes gathered before they go to the sink: the export holds one such piece and one row.
inline constexpr std::size_t kExportPiece = 64 * 1024;

// The records of a history file that match q (its page ignored), newest first and at most limit
// (0: all), written to sink as they are read; the number written. The file is opened read-only,
// so the running program may go on writing it.
Result<std::int64_t> ExportRecords(const std::filesystem::path& path, const Query& q, std::int64_t limit, Format f,
                                   const Sink& sink);

// --since: "30m", "12h", "7d" before now_ms, or a local date "2026-12-01" or date and time
// "2026-12-01T08:30[:15]"; Unix ms.
Result<std::int64_t> ParseSince(std::string_view text, std::int64_t now_ms);

// The records as a plain-text table for a terminal: a header line, then one aligned line each,
// times in local time.
std::string FormatTable(std::span<const Record> records);

// The page's arguments, checked: a failure names the method, the key and the problem.
Result<Query> ParseQuery(const boost::json::value& v);
// Defaults: "to" now_ms, "from" one hour before "to", 24 buckets.
Result<Range> ParseRange(const boost::json::value& v, std::int64_t now_ms);

// The results as the page reads them.
boost::json::value ToJson(const Record& r);
boost::json::value ToJson(const Page& p);
boost::json::value ToJson(const Summary& s);
boost::json::value ToJson(const Cleared& c);

}  // namespace pellorand::history
