// The history leaving the program: records as JSON Lines or CSV, streamed from the file to a sink.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "backend/user_agent/history/history.hpp"
#include "backend/user_agent/history/sqlite.hpp"
#include "core/utils/json.hpp"

namespace pellorand::history {

namespace fs = std::filesystem;

namespace {

// The columns of a CSV export, in the order of the page's record keys.
constexpr std::string_view kCsvHeader =
    "id,started_at,route,model,key,stream,status,outcome,ok,first_byte_ms,total_ms,events,bytes_in,bytes_out,gateway,"
    "asked_model\r\n";

// Quotes a field when it holds a comma, a quote or a line break, and doubles the quotes inside:
// say "hi" becomes "say ""hi""". Other text goes out unchanged.
void CsvField(std::string& out, std::string_view v) {
  if (v.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += v;
    return;
  }
  out += '"';
  for (const char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string Number(double v) {
  std::string out;
  (void)json::AppendDouble(out, v);
  return out;
}

std::string Quoted(std::string_view s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}

// u8string gives UTF-8 in char8_t, which does not convert to std::string by itself, so the bytes
// are copied one by one.
std::string PathText(const fs::path& p) {
  const auto u = p.u8string();
  return {u.begin(), u.end()};
}

}  // namespace

// The match is exact and case-sensitive: "CSV" is refused.
Result<Format> ParseFormat(std::string_view name) {
  if (name == "jsonl") return Format::Jsonl;
  if (name == "csv") return Format::Csv;
  return Errorf("the format must be jsonl or csv, got {}", Quoted(name));
}

std::string_view FormatExtension(Format f) { return f == Format::Csv ? "csv" : "jsonl"; }

std::string ExportHeader(Format f) { return f == Format::Csv ? std::string(kCsvHeader) : std::string(); }

// Each line ends itself, with \n for JSON Lines and \r\n for CSV, so lines can be joined without a
// separator.
std::string ExportLine(const Record& r, Format f) {
  std::string out;
  if (f == Format::Jsonl) {
    (void)json::Append(out, ToJson(r));
    out += '\n';
    return out;
  }
  const auto field = [&](std::string_view v, bool last = false) {
    CsvField(out, v);
    out += last ? "\r\n" : ",";
  };
  // The calls must follow the order of kCsvHeader; nothing checks this, and a swapped pair would
  // put values under the wrong names. The last one passes true to end the row.
  field(std::to_string(r.id));
  field(std::to_string(r.started_at));
  field(r.route);
  field(r.model);
  field(r.key);
  field(r.stream ? "true" : "false");
  field(std::to_string(r.status));
  field(r.outcome);
  field(r.ok() ? "true" : "false");
  // An empty field, not 0, when nothing was written to the caller.
  field(r.first_byte_ms ? Number(*r.first_byte_ms) : "");
  field(Number(r.total_ms));
  field(std::to_string(r.events));
  field(std::to_string(r.bytes_in));
  field(std::to_string(r.bytes_out));
  field(r.gateway);
  field(r.asked_model, true);
  return out;
}

// Text gathers in piece and goes to the sink in chunks, so memory does not grow with the number of
// records. A failure midway leaves the chunks already sent with the sink.
Result<std::int64_t> ExportRecords(const fs::path& path, const Query& q, std::int64_t limit, Format f, const Sink& sink) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return Errorf("no request history at {}", PathText(path));
  sqlite::Connection c;
  if (auto st = c.Open(path, sqlite::Connection::Mode::ReadOnly, StoreSettings{}.busy_timeout)) {
    return Errorf("cannot read request history {}: {}", PathText(path), st.text);
  }
  // The header starts the first piece, so a CSV export without matches still yields its header
  // line, while JSON Lines then never calls the sink.
  std::string piece = ExportHeader(f);
  std::int64_t written = 0;
  Error failed;
  const auto st = sqlite::EachRecord(c, q, limit, [&](const Record& r) -> Error {
    piece += ExportLine(r, f);
    ++written;
    // Tested after the line is added, so a piece holds whole lines and may exceed kExportPiece by
    // part of the last one.
    if (piece.size() < kExportPiece) return {};
    auto err = sink(piece);
    piece.clear();
    return err;
  }, failed);
  // EachRecord returns a good status when the callback stopped it, so a sink failure shows up here
  // alone and would otherwise pass as success.
  if (failed) return failed;
  if (st) return Errorf("cannot read request history {}: {}", PathText(path), st.text);
  // The remainder that never reached kExportPiece.
  if (!piece.empty()) {
    if (auto err = sink(piece)) return err;
  }
  return written;
}

// With now_ms 1,800,000,000,000, "12h" gives n = 12 and unit_ms = 3,600,000, so the result is
// 1,799,956,800,000. Text not ending in m, h or d is read as a date.
Result<std::int64_t> ParseSince(std::string_view text, std::int64_t now_ms) {
  const auto bad = [&] {
    return Errorf("--since: {} is neither a time ago (30m, 12h, 7d) nor a date (2026-12-01, 2026-12-01T08:30)",
                  Quoted(text));
  };
  if (text.empty()) return bad();
  const char unit = text.back();
  if (unit == 'm' || unit == 'h' || unit == 'd') {
    std::int64_t n = 0;
    for (const char c : text.substr(0, text.size() - 1)) {
      // The bound on n is tested before it grows, so n * 10 stays far below the int64 limit
      // however many digits come.
      if (c < '0' || c > '9' || n > kMaxTimeMs / 1000) return bad();
      n = n * 10 + (c - '0');
    }
    // A unit with no digits before it.
    if (text.size() == 1) return bad();
    const std::int64_t unit_ms = unit == 'm' ? 60'000 : unit == 'h' ? 3'600'000 : 86'400'000;
    // The time would fall before 1970. The answer is 1 because 0 in a Query's "from" means no
    // bound.
    if (n > now_ms / unit_ms) return std::int64_t{1};
    return now_ms - n * unit_ms;
  }
  std::tm tm{};
  int sec = 0;
  char tail = 0;
  const std::string s(text);
  const int got = std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                              &tm.tm_min, &sec, &tail);
  // A date alone, a date with hours and minutes, or with seconds too; nothing after.
  const bool whole = (got == 3 && s.size() == 10) || (got == 5 && s.size() == 16) || (got == 6 && s.size() == 19);
  if (!whole || tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
      tm.tm_min > 59 || sec > 59 || tm.tm_year < 1970) {
    return bad();
  }
  tm.tm_sec = sec;
  // std::tm counts years from 1900 and months from 0: 2026-12 becomes 126 and 11.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // Lets mktime decide whether daylight saving time applies on that local date.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return bad();
  return static_cast<std::int64_t>(t) * 1000;
}

}  // namespace pellorand::history
