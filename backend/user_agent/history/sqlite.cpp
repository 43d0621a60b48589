/*
 * Wraps the SQLite C API in owning handles and reads history records through them. A Connection
 * opens a file and prepares Statements, which take bound values, step through rows and finalize
 * themselves; a Status that tests true carries a failure back to the caller. WhereOf turns a Query
 * into conditions and a list of values in the same order, and ListRecords and EachRecord join
 * these to the column list and pass each row to ReadRecord. Filter values are bound first, and the
 * limit and offset take the parameter numbers after them.
 */
#include "backend/user_agent/history/sqlite.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <sqlite3.h>

namespace pellorand::history::sqlite {

// Compares primary codes, which works because Step and Fail mask with 0xff: an extended code such
// as 267 (11 + 256) arrives as 11, SQLITE_CORRUPT.
bool Status::Corrupt() const { return code == SQLITE_CORRUPT || code == SQLITE_NOTADB; }

// Finalizing a null handle does nothing, so empty and moved-from statements need no test.
Statement::~Statement() { sqlite3_finalize(h_); }

Statement::Statement(Statement&& o) noexcept
    : h_(std::exchange(o.h_, nullptr)), db_(std::exchange(o.db_, nullptr)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  // Without this test a self-move would finalize the handle and then store the same dead pointer
  // again.
  if (this != &o) {
    sqlite3_finalize(h_);
    h_ = std::exchange(o.h_, nullptr);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

// Parameters are numbered from 1, while the columns read by Int, Double and Text are numbered from
// 0.
void Statement::Bind(int i, std::int64_t v) { sqlite3_bind_int64(h_, i, v); }
void Statement::Bind(int i, double v) { sqlite3_bind_double(h_, i, v); }
void Statement::Bind(int i, std::optional<double> v) {
  if (v) {
    sqlite3_bind_double(h_, i, *v);
  } else {
    sqlite3_bind_null(h_, i);
  }
}
void Statement::Bind(int i, std::string_view v) {
  // SQLITE_STATIC makes SQLite keep the pointer instead of copying, so the text must live until
  // the statement is reset or finalized. The list functions meet this by declaring their Where
  // before the statements.
  sqlite3_bind_text64(h_, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
}

// The end of the rows is not a failure: the status is good and row is false. Callers check the
// status first, then row.
Status Statement::Step(bool& row) {
  const int rc = sqlite3_step(h_);
  row = rc == SQLITE_ROW;
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) return {};
  return {rc & 0xff, sqlite3_errmsg(db_)};
}

void Statement::Reset() {
  sqlite3_reset(h_);
  // sqlite3_reset keeps the bound values; clearing them also drops pointers to text that may soon
  // be gone.
  sqlite3_clear_bindings(h_);
}

std::int64_t Statement::Int(int col) const { return sqlite3_column_int64(h_, col); }
double Statement::Double(int col) const { return sqlite3_column_double(h_, col); }
std::optional<double> Statement::OptDouble(int col) const {
  // sqlite3_column_double turns NULL into 0.0, so the type has to be asked first.
  if (sqlite3_column_type(h_, col) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_double(h_, col);
}
std::string Statement::Text(int col) const {
  // The text is fetched before its length, since the fetch may convert the value and the byte
  // count must describe the converted form. NULL becomes an empty string.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(h_, col));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(h_, col))) : std::string();
}

Connection::~Connection() { Close(); }

Connection::Connection(Connection&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    Close();
    h_ = std::exchange(o.h_, nullptr);
  }
  return *this;
}

// Any connection held before is closed first, and after a failure the object is closed again.
Status Connection::Open(const std::filesystem::path& path, Mode mode, std::chrono::milliseconds busy_timeout) {
  Close();
  // Each connection is used by one thread at a time: SQLite's own locking per call is not needed.
  int flags = SQLITE_OPEN_NOMUTEX;
  switch (mode) {
    case Mode::Create: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    // Without the create flag a missing file is an error instead of a new empty database.
    case Mode::ReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
    case Mode::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
  }
  const auto utf8 = path.u8string();
  const int rc = sqlite3_open_v2(reinterpret_cast<const char*>(utf8.c_str()), &h_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and has to be closed,
    // so the status is built before Close. The handle is null when SQLite could not allocate it.
    Status st = h_ ? Fail(rc) : Status{rc & 0xff, sqlite3_errstr(rc)};
    Close();
    return st;
  }
  // SQLite takes the timeout as an int; a longer one is cut to the largest int rather than
  // wrapping.
  const auto ms = std::min<std::chrono::milliseconds::rep>(busy_timeout.count(), std::numeric_limits<int>::max());
  sqlite3_busy_timeout(h_, static_cast<int>(ms));
  return {};
}

void Connection::Close() {
  // Statements are owned by their holders and finalized before this; v2 defers the close until then.
  sqlite3_close_v2(h_);
  h_ = nullptr;
}

void Connection::KeepLogOnClose() {
  // Keeps SQLite from checkpointing the write-ahead log when the last connection closes, so the
  // log stays beside the database.
  if (h_) sqlite3_db_config(h_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

Status Connection::Fail(int rc) const { return {rc & 0xff, sqlite3_errmsg(h_)}; }

Status Connection::Exec(const char* sql) {
  const int rc = sqlite3_exec(h_, sql, nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? Status{} : Fail(rc);
}

// On failure out keeps the statement it had. On success the old one is finalized before the new
// handle is stored.
Status Connection::Prepare(std::string_view sql, Statement& out) {
  sqlite3_stmt* h = nullptr;
  const int rc = sqlite3_prepare_v2(h_, sql.data(), static_cast<int>(sql.size()), &h, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(h);
    return Fail(rc);
  }
  out = Statement();
  out.h_ = h;
  out.db_ = h_;
  return {};
}

// The first column of the first row. No row, NULL and empty text all give "".
Status Connection::QueryText(const char* sql, std::string& out) {
  Statement s;
  if (auto st = Prepare(sql, s)) return st;
  bool row = false;
  if (auto st = s.Step(row)) return st;
  out = row ? s.Text(0) : std::string();
  return {};
}

std::int64_t Connection::Changes() const { return sqlite3_changes64(h_); }
std::int64_t Connection::LastInsertId() const { return sqlite3_last_insert_rowid(h_); }

// Reads by position, so the indexes must match the order of kRecordColumns. The call member is not
// stored and stays 0.
Record ReadRecord(const Statement& s) {
  Record r;
  r.id = s.Int(0);
  r.started_at = s.Int(1);
  r.route = s.Text(2);
  r.model = s.Text(3);
  r.key = s.Text(4);
  r.stream = s.Int(5) != 0;
  r.status = static_cast<int>(s.Int(6));
  r.outcome = s.Text(7);
  r.first_byte_ms = s.OptDouble(8);
  r.total_ms = s.Double(9);
  r.events = s.Int(10);
  r.bytes_in = s.Int(11);
  r.bytes_out = s.Int(12);
  r.gateway = s.Text(13);
  r.asked_model = s.Text(14);
  return r;
}

// A failed lookup counts as "no such column"; the callers then select an empty text in its place.
bool HasAskedModel(Connection& c) {
  std::string found;
  if (c.QueryText("SELECT name FROM pragma_table_info('requests') WHERE name = 'asked_model'", found)) return false;
  return !found.empty();
}

// Returns the next free parameter number: after a model and a "from" filter it is 3, where
// ListRecords puts the limit, with the offset at 4.
int Where::Bind(Statement& s) const {
  int i = 1;
  for (const auto& p : params) {
    std::visit([&](const auto& v) { s.Bind(i, v); }, p);
    ++i;
  }
  return i;
}

// Values from the query go in as ? and never into the SQL text. Each condition with a ? adds its
// value at once, which keeps both in the same order: a model and a "from" give " WHERE model = ?
// AND started_at >= ?" with two values.
Where WhereOf(const Query& q) {
  Where w;
  auto add = [&](std::string_view cond) {
    w.sql += w.sql.empty() ? " WHERE " : " AND ";
    w.sql += cond;
  };
  if (!q.model.empty()) {
    add("model = ?");
    w.params.emplace_back(q.model);
  }
  if (q.outcome == OutcomeFilter::Ok) add("outcome = 'ok'");
  if (q.outcome == OutcomeFilter::Failed) add("outcome <> 'ok'");
  if (!q.key.empty()) {
    add("key = ?");
    w.params.emplace_back(q.key);
  }
  if (q.from > 0) {
    add("started_at >= ?");
    w.params.emplace_back(q.from);
  }
  if (q.to > 0) {
    add("started_at < ?");
    w.params.emplace_back(q.to);
  }
  return w;
}

// Rows are appended to out, which is not cleared first. total counts all matches, whatever the
// limit and offset.
Status ListRecords(Connection& c, const Query& q, std::int64_t limit, std::int64_t offset,
                   std::vector<Record>& out, std::int64_t& total) {
  const Where w = WhereOf(q);
  // One read transaction: the count and the rows come from the same snapshot.
  if (auto st = c.Exec("BEGIN")) return st;
  // A lambda so that every early return leads to the one place that ends the transaction, with
  // both statements already finalized by then.
  auto run = [&]() -> Status {
    Statement count;
    if (auto st = c.Prepare("SELECT count(*) FROM requests" + w.sql, count)) return st;
    w.Bind(count);
    bool row = false;
    if (auto st = count.Step(row)) return st;
    total = row ? count.Int(0) : 0;

    Statement rows;
    std::string columns(kRecordColumns);
    // Cuts the list from asked_model to its end, so that column must stay last. The '' keeps the
    // column count, and ReadRecord can still read index 14.
    if (!HasAskedModel(c)) columns.replace(columns.rfind("asked_model"), std::string::npos, "''");
    const std::string sql = "SELECT " + columns + " FROM requests" + w.sql +
                            " ORDER BY started_at DESC, id DESC LIMIT ? OFFSET ?";
    if (auto st = c.Prepare(sql, rows)) return st;
    const int i = w.Bind(rows);
    rows.Bind(i, limit);
    rows.Bind(i + 1, offset);
    for (;;) {
      if (auto st = rows.Step(row)) return st;
      if (!row) return {};
      out.push_back(ReadRecord(rows));
    }
  };
  Status st = run();
  (void)c.Exec(st ? "ROLLBACK" : "COMMIT");
  return st;
}

// Hands over one row at a time instead of collecting them. There are two ways to fail: the
// returned status for the database and failed for the callback, so the caller must look at both.
Status EachRecord(Connection& c, const Query& q, std::int64_t limit, const std::function<Error(const Record&)>& each,
                  Error& failed) {
  const Where w = WhereOf(q);
  Statement rows;
  std::string columns(kRecordColumns);
  if (!HasAskedModel(c)) columns.replace(columns.rfind("asked_model"), std::string::npos, "''");
  const std::string sql = "SELECT " + columns + " FROM requests" + w.sql + " ORDER BY started_at DESC, id DESC LIMIT ?";
  if (auto st = c.Prepare(sql, rows)) return st;
  // The filters are bound first and give the number for the limit. SQLite reads a negative LIMIT
  // as no limit, which is how 0 comes to mean all.
  rows.Bind(w.Bind(rows), limit > 0 ? limit : std::int64_t{-1});
  for (;;) {
    bool row = false;
    if (auto st = rows.Step(row)) return st;
    if (!row) return {};
    if ((failed = each(ReadRecord(rows)))) return {};
  }
}

}  // namespace pellorand::history::sqlite
