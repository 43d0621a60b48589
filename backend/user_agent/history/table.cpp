// The history as a terminal table, for `--requests` on machines that run the program as a service.
#include <array>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "backend/user_agent/history/history.hpp"

namespace pellorand::history {

namespace {

// A gateway's error message can be long; the page shows it whole, the table keeps lines readable.
constexpr std::size_t kOutcomeColumns = 60;

// The next code point of s at i (advancing i); a byte that starts no valid sequence counts as one.
char32_t NextCodePoint(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = n == 1 ? b0 : b0 & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return cp;
}

// Terminal columns of a code point: East Asian wide and full-width characters take two.
std::size_t Columns(char32_t cp) {
  const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF && cp != 0x303F) ||
                    (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                    (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                    (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1FAFF) ||
                    (cp >= 0x20000 && cp <= 0x3FFFD);
  return wide ? 2 : 1;
}

std::size_t Width(std::string_view s) {
  std::size_t w = 0;
  for (std::size_t i = 0; i < s.size();) w += Columns(NextCodePoint(s, i));
  return w;
}

// One line per record whatever the text holds: control characters become spaces, and text past
// max_columns is cut with an ellipsis.
std::string Cell(std::string_view s, std::size_t max_columns = std::string::npos) {
  const bool cut = max_columns != std::string::npos && Width(s) > max_columns;
  std::string out;
  std::size_t w = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const char32_t cp = NextCodePoint(s, i);
    const std::size_t cols = Columns(cp);
    if (cut && w + cols > max_columns - 1) {
      out += "…";
      break;
    }
    if (cp < 0x20 || cp == 0x7F) {
      out += ' ';
    } else if (cp == 0xFFFD && i - start == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(start, i - start));
    }
    w += cols;
  }
  return out;
}

std::string LocalTime(std::int64_t unix_ms) {
  const std::int64_t ms = ((unix_ms % 1000) + 1000) % 1000;
  const auto secs = static_cast<std::time_t>((unix_ms - ms) / 1000);
  return fmt::format("{:%Y-%m-%d %H:%M:%S}.{:03}", fmt::localtime(secs), ms);
}

std::string Millis(double v) { return fmt::format("{:.1f}", v); }

constexpr std::size_t kColumns = 12;
// Numbers line up on the right.
constexpr std::array<bool, kColumns> kRight = {false, false, false, false, false, true,
                                               false, true,  true,  true,  true,  false};

}  // namespace

std::string FormatTable(std::span<const Record> records) {
  std::vector<std::array<std::string, kColumns>> rows;
  rows.push_back({"time", "route", "model", "key", "stream", "status", "outcome", "first byte ms", "total ms",
                  "events", "bytes in/out", "gateway"});
  for (const auto& r : records) {
    // A call a model name rule gave to another model shows both: "asked -> answered".
    const std::string model = r.asked_model.empty() ? r.model : fmt::format("{} -> {}", r.asked_model, r.model);
    rows.push_back({LocalTime(r.started_at), Cell(r.route), Cell(model), Cell(r.key), r.stream ? "stream" : "whole",
                    std::to_string(r.status), Cell(r.outcome, kOutcomeColumns),
                    r.first_byte_ms ? Millis(*r.first_byte_ms) : "-", Millis(r.total_ms), std::to_string(r.events),
                    fmt::format("{}/{}", r.bytes_in, r.bytes_out), Cell(r.gateway)});
  }
  std::array<std::size_t, kColumns> widths{};
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < kColumns; ++c) widths[c] = std::max(widths[c], Width(row[c]));
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < kColumns; ++c) {
      if (c > 0) line += "  ";
      const std::string pad(widths[c] - Width(row[c]), ' ');
      line += kRight[c] ? pad + row[c] : row[c] + pad;
    }
    // The last column is left-aligned: its padding would only trail.
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace pellorand::history
