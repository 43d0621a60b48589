#pragma once
// A thin layer over SQLite's C interface for the history module: owned handles, and failures as
// values that keep SQLite's code (the store acts on corruption and reports everything else).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/user_agent/history/history.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace pellorand::history::sqlite {

struct [[nodiscard]] Status {
  int code = 0;      // SQLite's primary result code; 0 is success
  std::string text;  // SQLite's own message ("database is locked", ...)

  explicit operator bool() const { return code != 0; }
  // The file is not a database or its pages are damaged.
  bool Corrupt() const;
};

class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;

  // Parameters count from 1; texts must outlive the next Step.
  void Bind(int i, std::int64_t v);
  void Bind(int i, double v);
  void Bind(int i, std::optional<double> v);
  void Bind(int i, std::string_view v);
  // row: a row is ready (true), or the statement is done (false).
  Status Step(bool& row);
  void Reset();

  // Columns count from 0.
  std::int64_t Int(int col) const;
  double Double(int col) const;
  std::optional<double> OptDouble(int col) const;
  std::string Text(int col) const;

 private:
  friend class Connection;
  sqlite3_stmt* h_ = nullptr;
  sqlite3* db_ = nullptr;
};

class Connection {
 public:
  enum class Mode { Create, ReadWrite, ReadOnly };

  Connection() = default;
  ~Connection();
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;

  Status Open(const std::filesystem::path& path, Mode mode, std::chrono::milliseconds busy_timeout);
  void Close();
  // The last connection to close folds the write-ahead log into the file and deletes it; after
  // this call this one will not. Readers leave that to the writer, and a damaged file is moved
  // aside with its log as it was.
  void KeepLogOnClose();
  bool IsOpen() const { return h_ != nullptr; }

  Status Exec(const char* sql);
  Status Prepare(std::string_view sql, Statement& out);
  // The first column of the first row of sql as text ("" when there is no row).
  Status QueryText(const char* sql, std::string& out);
  std::int64_t Changes() const;
  // The row id the last INSERT gave.
  std::int64_t LastInsertId() const;

 private:
  Status Fail(int rc) const;
  sqlite3* h_ = nullptr;
};

// The columns that make a Record, in the order ReadRecord expects.
inline constexpr std::string_view kRecordColumns =
    "id, started_at, route, model, key, stream, status, outcome, first_byte_ms, total_ms, events, "
    "bytes_in, bytes_out, gateway, asked_model";
Record ReadRecord(const Statement& s);
// Whether the requests table has the asked_model column (files written before it was added do
// not, until a writer opens them).
bool HasAskedModel(Connection& c);

// Filters of a query as an SQL condition and its parameters, bound from index 1.
struct Where {
  std::string sql;  // "" or " WHERE ..."
  std::vector<std::variant<std::string, std::int64_t>> params;
  // Returns the next free parameter index.
  int Bind(Statement& s) const;
};
Where WhereOf(const Query& q);

// The newest records matching q: rows limit at offset, and the count of all matching.
Status ListRecords(Connection& c, const Query& q, std::int64_t limit, std::int64_t offset,
                   std::vector<Record>& out, std::int64_t& total);

// Every record matching q, newest first, at most limit (0: all), handed to each one at a time as
// SQLite steps through them: nothing but the current row is held. Stops at each's first failure.
Status EachRecord(Connection& c, const Query& q, std::int64_t limit, const std::function<Error(const Record&)>& each,
                  Error& failed);

}  // namespace pellorand::history::sqlite
