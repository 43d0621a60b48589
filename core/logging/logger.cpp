/*
 * Turns a message and its key/value fields into one finished line, as text or JSON, and hands it
 * on. Log drops disabled levels first, then formats on the caller's thread without holding a lock,
 * and passes the line to the virtual Deliver. The base Deliver feeds the sink under sink_mu_, one
 * line at a time, while a subclass may override it and queue the line instead. Both formats share
 * the helpers for durations and non-finite doubles, so these values read the same in either.
 */
#include "core/logging/logger.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "core/logging/clock.hpp"
#include "core/utils/json.hpp"
#include "core/utils/text.hpp"

namespace pellorand::logging {
namespace {

// Exactly seven characters, so that what follows lines up.
std::string_view Tag(Level l) {
  switch (l) {
    case Level::Trace: return "[TRACE]";
    case Level::Debug: return "[DEBUG]";
    case Level::Info: return "[INFO] ";
    case Level::Warn: return "[WARN] ";
    case Level::Error: return "[ERROR]";
    default: return "[UNKNOWN]";
  }
}

std::string_view BaseName(std::string_view path) {
  // Both separators count, since the form of the path depends on how the compiler was called; a
  // path without one is returned whole.
  const auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void AppendCaller(std::string& out, const std::source_location& loc) {
  out += BaseName(loc.file_name());
  out += ':';
  char digits[16];
  const auto res = std::to_chars(digits, digits + sizeof digits, loc.line());
  out.append(digits, static_cast<std::size_t>(res.ptr - digits));
}

std::string Caller(const std::source_location& loc) {
  std::string out;
  AppendCaller(out, loc);
  return out;
}

// Finds what would blur the borders of key=value pairs. An empty string, a backslash and bytes
// from 0x80 up do not ask for quotes by themselves.
bool NeedsQuoting(std::string_view s) {
  for (const unsigned char c : s) {
    if (c == ' ' || c == '"' || c == '=' || c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Length of the valid UTF-8 sequence at s[i], 0 when the byte there does not start one.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  // 0xc0 and 0xc1 could only begin overlong forms, and bytes above 0xf4 lie past the last code
  // point, so they give 0, as a stray continuation byte does.
  if (b >= 0xc2 && b <= 0xdf) n = 2;
  else if (b >= 0xe0 && b <= 0xef) n = 3;
  else if (b >= 0xf0 && b <= 0xf4) n = 4;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
  }
  return n;
}

// A double-quoted literal with Go's escapes; valid UTF-8 other than ASCII is kept as it is.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // A byte that starts no sequence is escaped alone and the scan moves on by one, so text
      // after it is still recognised. The bytes e2 82 at the end of s lack their third byte and
      // come out as \xe2\x82.
      if (const auto n = Utf8Length(s, i)) {
        out.append(s.substr(i, n));
        i += n;
      } else {
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void AppendDoubleText(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
  } else if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
  } else {
    (void)json::AppendDouble(out, d);  // fails only for values that are not finite
  }
}

void AppendText(std::string& out, const Value& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (NeedsQuoting(x)) AppendQuoted(out, x);
          else out += x;
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          AppendDoubleText(out, x);
        } else if constexpr (std::is_same_v<T, Value::Duration>) {
          out += FormatDuration(x);
        } else {
          // The longest 64-bit values take 20 characters, sign included, so the conversion cannot
          // run out of room.
          char digits[24];
          const auto res = std::to_chars(digits, digits + sizeof digits, x);
          out.append(digits, static_cast<std::size_t>(res.ptr - digits));
        }
      },
      v.Get());
}

boost::json::value ToJson(const Value& v) {
  return std::visit(
      [](const auto& x) -> boost::json::value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Value::Duration>) {
          return boost::json::value(FormatDuration(x));
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no NaN or infinity: such a value goes out as its text.
          if (!std::isfinite(x)) {
            std::string text;
            AppendDoubleText(text, x);
            return boost::json::value(text);
          }
          return boost::json::value(x);
        } else {
          return boost::json::value(x);
        }
      },
      v.Get());
}

}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::Off: return "off";
  }
  return "unknown";
}

Level ParseLevel(std::string_view name) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  const auto first = name.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return Level::Info;
  // For " WARN\n" first is 1 and the last non-blank is at 4, which leaves the four characters
  // "WARN".
  name = name.substr(first, name.find_last_not_of(kBlanks) - first + 1);
  const std::string lower = ToLower(name);
  // Comparing with LevelName keeps parsing and printing in step: a level added there must join
  // this list too, or its name reads as info.
  for (const auto l : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error, Level::Off}) {
    if (lower == LevelName(l)) return l;
  }
  return Level::Info;
}

Logger::Logger(Level level, Format format, Sink sink) : Logger(level, format, std::move(sink), SystemClock()) {}

Logger::Logger(Level level, Format format, Sink sink, std::shared_ptr<const Clock> clock)
    : level_(level), format_(format), sink_(std::move(sink)), clock_(std::move(clock)) {}

// Leaves sink_ empty, and calling an empty std::function throws, so a subclass built this way must
// override Deliver.
Logger::Logger(Level level, Format format, std::shared_ptr<const Clock> clock)
    : level_(level), format_(format), clock_(std::move(clock)) {}

Logger::~Logger() = default;

void Logger::Log(Level level, std::string_view msg, Fields kv, const std::source_location& loc) {
  // Off ranks above the real levels and would pass the threshold in Enabled, so it is refused
  // separately.
  if (level >= Level::Off || !Enabled(level)) return;
  const auto now = clock_->Now();
  const auto offset = clock_->Offset(now);
  std::string line;
  if (format_ == Format::Json) {
    boost::json::object o;
    o["@timestamp"] = JsonTime(now, offset);
    o["@level"] = LevelName(level);
    o["@message"] = msg;
    o["@caller"] = Caller(loc);
    // Fields come after the built-in keys and replace on a clash: a field named "@level" overrides
    // the entry's own, and of two equal keys the last wins. The text form prints both.
    for (const auto& f : kv) o.insert_or_assign(f.key, ToJson(f.value));
    if (auto err = json::Append(line, o, {.escape_html = false})) return;
  } else {
    // Appended piece by piece: a format string read anew for every line cost more than the rest.
    line.reserve(96 + msg.size() + 40 * kv.size());
    AppendTextTime(line, now, offset);
    line += ' ';
    line += Tag(level);
    line += ' ';
    AppendCaller(line, loc);
    line += ": ";
    line += msg;
    // The second colon appears only with fields: "started" with port 80 ends in "started:
    // port=80", without fields in "started".
    if (kv.size() > 0) line += ':';
    for (const auto& f : kv) {
      line += ' ';
      line += f.key;
      line += '=';
      AppendText(line, f.value);
    }
  }
  line += '\n';
  Deliver(level, std::move(line));
}

void Logger::Deliver(Level level, std::string line) {
  // Held while the sink runs, so a sink must not log through this same logger: it would wait for
  // its own lock.
  std::lock_guard lock(sink_mu_);
  sink_(level, line);
}

std::function<void(std::string_view)> Logger::StandardWriter(std::source_location loc) {
  return [this, loc](std::string_view text) {
    // Only the end is trimmed, so indentation survives. Text of nothing but blanks still makes an
    // entry, with an empty message.
    const auto end = text.find_last_not_of(" \t\n");
    Log(Level::Info, end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1), {}, loc);
  };
}

std::shared_ptr<Logger> NewConsoleLogger(Level level, Format format) {
  return std::make_shared<Logger>(level, format, [](Level, std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
  });
}

// The base is built before lines_mu_ and lines_ exist; that works because its constructor only
// stores the lambda and does not call it.
CaptureLogger::CaptureLogger(Level level)
    : Logger(level, Format::Text, [this](Level, std::string_view line) {
        // A lock of its own, since Text and Contains read lines_ from other threads without
        // holding the sink's lock.
        std::lock_guard lock(lines_mu_);
        lines_ += line;
      }) {}

std::string CaptureLogger::Text() const {
  std::lock_guard lock(lines_mu_);
  return lines_;
}

bool CaptureLogger::Contains(std::string_view needle) const {
  std::lock_guard lock(lines_mu_);
  // Searches all lines as one string, so a needle with a line feed can match across entries, and
  // an empty needle matches even before anything is logged.
  return lines_.find(needle) != std::string::npos;
}

}  // namespace pellorand::logging
