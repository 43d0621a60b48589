/*
 * Pins down the exact output of the logging layer: time and duration layouts, rotation arithmetic,
 * level names, and whole text and JSON lines. The pure functions are called with instants built by
 * Local, while the line tests use Lines, a logger over a fake clock that is never advanced and
 * whose sink collects each finished line. Expected source positions come from __LINE__ taken on
 * the same source line as the call, so those statements must not be wrapped.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/logging/clock.hpp"
#include "core/logging/logger.hpp"
#include "core/utils/json.hpp"
#include "fake_clock.hpp"

namespace pellorand::logging {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::FakeClock;
using testing::Local;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr seconds kChina = hours(8);
constexpr seconds kIndia = hours(5) + minutes(30);
// The minus covers hours and minutes together: -(3:30) is -12600 seconds, where -3h + 30min would
// be -2:30.
constexpr seconds kNewfoundland = -(hours(3) + minutes(30));

TEST(TimeLayout, PrintsLocalTimeWithTheZone) {
  struct Case {
    seconds offset;
    std::string text, json, rfc;
  };
  const Case cases[] = {
      {kChina, "2025-03-09T14:05:07.123+0800", "2025-03-09T14:05:07.123456+08:00", "2025-03-09T14:05:07+08:00"},
      {seconds(0), "2025-03-09T14:05:07.123Z", "2025-03-09T14:05:07.123456Z", "2025-03-09T14:05:07Z"},
      {kIndia, "2025-03-09T14:05:07.123+0530", "2025-03-09T14:05:07.123456+05:30", "2025-03-09T14:05:07+05:30"},
      {kNewfoundland, "2025-03-09T14:05:07.123-0330", "2025-03-09T14:05:07.123456-03:30", "2025-03-09T14:05:07-03:30"},
  };
  for (const auto& c : cases) {
    // Local only takes milliseconds, so the microseconds are added here: the text layout cuts
    // .123456 to .123, the JSON layout keeps all six digits and RFC 3339 drops the fraction.
    const auto t = Local(2025, 3, 9, 14, 5, 7, 123, c.offset) + std::chrono::microseconds(456);
    EXPECT_EQ(TextTime(t, c.offset), c.text);
    EXPECT_EQ(JsonTime(t, c.offset), c.json);
    EXPECT_EQ(Rfc3339(t, c.offset), c.rfc);
  }
}

TEST(TimeLayout, DurationsPrintLikeGo) {
  using std::chrono::microseconds;
  using std::chrono::nanoseconds;
  // The largest fitting unit leads and trailing zeros of a fraction go: 1500ns is 1.5µs. From a
  // minute up, the smaller units stay even when zero, as in 24h0m0s.
  const std::pair<nanoseconds, std::string> cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(500), "500ns"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {milliseconds(300), "300ms"},
      {microseconds(1500), "1.5ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(90), "1m30s"},
      {hours(24), "24h0m0s"},
      {hours(23) + minutes(59) + milliseconds(59500), "23h59m59.5s"},
      {-milliseconds(1500), "-1.5s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want) << d.count();
}

TEST(RotationSchedule, DayEndsAtLocalMidnight) {
  EXPECT_EQ(NextDay(Local(2025, 3, 9, 23, 59, 59, 500, kChina), kChina), milliseconds(500));
  // Exactly at midnight the next rotation is a whole day away.
  EXPECT_EQ(NextDay(Local(2025, 3, 10, 0, 0, 0, 0, kChina), kChina), hours(24));
  // The offset decides: local noon is 15:30 UTC, yet the day ends 12 hours later, not at UTC
  // midnight after 8:30.
  EXPECT_EQ(NextDay(Local(2025, 3, 9, 12, 0, 0, 0, kNewfoundland), kNewfoundland), hours(12));
}

TEST(RotationSchedule, HourFollowsUtcHours) {
  // In a zone a half hour off, the whole UTC hour falls at half past the local hour.
  EXPECT_EQ(NextHour(Local(2025, 3, 9, 19, 29, 0, 0, kIndia)), minutes(1));
  // 13:59:59 at +08:00 is 05:59:59 UTC; with a whole-hour offset, local and UTC hours end
  // together.
  EXPECT_EQ(NextHour(Local(2025, 3, 9, 13, 59, 59, 0, kChina)), seconds(1));
  // On the hour itself the answer is a full hour, never zero, so a rotation cannot follow itself
  // at once.
  EXPECT_EQ(NextHour(Local(2025, 3, 9, 14, 0, 0, 0, kChina)), hours(1));
}

TEST(RotationSchedule, StampNamesThePeriodThatEnded) {
  // Stepping back from the moment of rotation lands inside the period that ended: midnight on the
  // 10th becomes 23:45 on the 9th, and 19:30 becomes 19:15, stamped as hour 19.
  const auto fifteen = minutes(15);
  EXPECT_EQ(RotationStamp(Local(2025, 3, 10, 0, 0, 0, 0, kChina) - fifteen, kChina, "day"), "2025-03-09");
  EXPECT_EQ(RotationStamp(Local(2025, 3, 9, 14, 0, 0, 0, kChina) - fifteen, kChina, "hour"), "2025-03-09-13");
  EXPECT_EQ(RotationStamp(Local(2025, 3, 9, 19, 30, 0, 0, kIndia) - fifteen, kIndia, "hour"), "2025-03-09-19");
}

TEST(Level, ParsedByNameElseInfo) {
  // Case and surrounding blanks do not matter, and an unknown or empty name falls back to Info.
  const std::pair<std::string_view, Level> cases[] = {
      {"trace", Level::Trace}, {" DEBUG\t", Level::Debug}, {"Warn", Level::Warn}, {"error", Level::Error},
      {"off", Level::Off},     {"verbose", Level::Info},   {"", Level::Info},     {"info", Level::Info},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ParseLevel(name), want) << name;
  // 42 matches no enumerator, so this covers the fallback for a value that was cast.
  EXPECT_EQ(LevelName(static_cast<Level>(42)), "unknown");
}

// A logger over a stopped clock whose lines land in `lines`.
struct Lines {
  // The sink captures this, so a Lines must stay where it was built. Members are initialised in
  // declaration order, so clock and lines exist before the logger that uses them.
  explicit Lines(Level level = Level::Trace, Format format = Format::Text)
      : clock(std::make_shared<FakeClock>(Local(2025, 3, 9, 14, 5, 7, 123, kChina) + std::chrono::microseconds(456),
                                          kChina)),
        logger(level, format, [this](Level l, std::string_view line) { lines.emplace_back(l, std::string(line)); },
               clock) {}
  std::shared_ptr<FakeClock> clock;
  std::vector<std::pair<Level, std::string>> lines;
  Logger logger;
};

TEST(TextLine, ExactLayout) {
  Lines l;
  // clang-format off
  l.logger.Info("relay started", {{"addr", "ws://gw:9000/llm"}, {"n", 3}, {"ok", true}, {"wait", std::chrono::milliseconds(1500)}, {"ratio", 0.25}}); const auto line = __LINE__;
  l.logger.Warn("no pairs"); const auto line2 = __LINE__;
  // clang-format on
  ASSERT_EQ(l.lines.size(), 2u);
  // A message with fields is followed by ": " and the key=value pairs; one without fields, as in
  // the second line, ends right after the message.
  EXPECT_EQ(l.lines[0].second, fmt::format("2025-03-09T14:05:07.123+0800 [INFO]  format_test.cpp:{}: relay started: "
                                           "addr=ws://gw:9000/llm n=3 ok=true wait=1.5s ratio=0.25\n",
                                           line));
  EXPECT_EQ(l.lines[1].second, fmt::format("2025-03-09T14:05:07.123+0800 [WARN]  format_test.cpp:{}: no pairs\n", line2));
}

TEST(TextLine, LevelTagsAreSevenCharacters) {
  Lines l;
  l.logger.Trace("m");
  l.logger.Debug("m");
  l.logger.Info("m");
  l.logger.Warn("m");
  l.logger.Error("m");
  const char* tags[] = {"[TRACE] ", "[DEBUG] ", "[INFO]  ", "[WARN]  ", "[ERROR] "};
  ASSERT_EQ(l.lines.size(), 5u);
  // The timestamp takes 28 characters and a space, so the tag starts at index 29; 8 covers the
  // seven of the tag and its space.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(l.lines[i].second.substr(29, 8), tags[i]);
}

TEST(TextLine, QuotesValuesThatWouldBreakTheLine) {
  // A space, quote, equals sign or control character brings on quoting. A backslash alone does
  // not, and the empty value stays bare. Inside quotes, readable UTF-8 is kept while an invalid
  // byte such as 0xff becomes \xff.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"two words", "\"two words\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a=b", "\"a=b\""},
      {"line\nbreak\t\x01", "\"line\\nbreak\\t\\x01\""},
      {"back\\slash", "back\\slash"},
      {"\u6211\u7684 \u6a21\u578b", "\"\u6211\u7684 \u6a21\u578b\""},
      {"bad \xff", "\"bad \\xff\""},
  };
  for (const auto& [value, want] : cases) {
    Lines l;
    l.logger.Info("m", {{"k", value}});
    ASSERT_EQ(l.lines.size(), 1u);
    const auto& line = l.lines[0].second;
    // The marker ": m: " is five characters long, so the rest of the line is just the field.
    EXPECT_EQ(line.substr(line.find(": m: ") + 5), "k=" + want + "\n") << value;
  }
}

TEST(JsonLine, MembersInOrderValuesTyped) {
  Lines l(Level::Trace, Format::Json);
  // clang-format off
  l.logger.Error("a <b> & c", {{"n", -3}, {"u", std::uint64_t{18446744073709551615u}}, {"x", 1.5}, {"ok", false}, {"d", std::chrono::milliseconds(300)}, {"err", Errorf("model not found")}}); const auto line = __LINE__;
  // clang-format on
  ASSERT_EQ(l.lines.size(), 1u);
  const auto& text = l.lines[0].second;
  ASSERT_EQ(text.back(), '\n');
  // The only newline is the last character, which keeps one entry to one line.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  EXPECT_THAT(text, HasSubstr("\"@message\":\"a <b> & c\""));  // not escaped for HTML
  auto parsed = json::Parse(text);
  ASSERT_TRUE(parsed.ok()) << text;
  const auto& o = parsed->as_object();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  // The order is part of the format: the four @ members first, then the fields as they were
  // passed.
  EXPECT_THAT(keys, ::testing::ElementsAre("@timestamp", "@level", "@message", "@caller", "n", "u", "x", "ok", "d", "err"));
  EXPECT_EQ(o.at("@timestamp").as_string(), "2025-03-09T14:05:07.123456+08:00");
  EXPECT_EQ(o.at("@level").as_string(), "error");
  EXPECT_EQ(o.at("@caller").as_string(), fmt::format("format_test.cpp:{}", line));
  EXPECT_EQ(o.at("n").as_int64(), -3);
  // This is 2^64 - 1, beyond the signed range, so it would be lost if the logger wrote it through
  // an int64.
  EXPECT_EQ(o.at("u").as_uint64(), 18446744073709551615u);
  EXPECT_EQ(o.at("x").as_double(), 1.5);
  EXPECT_EQ(o.at("ok").as_bool(), false);
  EXPECT_EQ(o.at("d").as_string(), "300ms");
  EXPECT_EQ(o.at("err").as_string(), "model not found");
}

TEST(JsonLine, NonFiniteNumbersStayValidJson) {
  Lines l(Level::Trace, Format::Json);
  // JSON has no literal for NaN or infinity, so these become strings and the line can still be
  // parsed.
  l.logger.Info("m", {{"nan", std::nan("")}, {"inf", -HUGE_VAL}});
  ASSERT_EQ(l.lines.size(), 1u);
  auto parsed = json::Parse(l.lines[0].second);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->at("nan").as_string(), "NaN");
  EXPECT_EQ(parsed->at("inf").as_string(), "-Inf");
}

TEST(Logger, AdmitsEntriesAtOrAboveItsLevel) {
  Lines info(Level::Info);
  EXPECT_FALSE(info.logger.IsDebug());
  EXPECT_TRUE(info.logger.IsInfo());
  info.logger.Trace("t");
  info.logger.Debug("d");
  info.logger.Info("i");
  info.logger.Error("e");
  ASSERT_EQ(info.lines.size(), 2u);
  EXPECT_EQ(info.lines[0].first, Level::Info);
  EXPECT_EQ(info.lines[1].first, Level::Error);

  Lines off(Level::Off);
  off.logger.Error("e");
  // An entry logged at Off itself is dropped too, although its level is not below the logger's.
  off.logger.Log(Level::Off, "o", {}, std::source_location::current());
  EXPECT_TRUE(off.lines.empty());
  EXPECT_FALSE(off.logger.IsError());
}

TEST(Logger, StandardWriterMakesOneInfoEntryPerWrite) {
  Lines l;
  // The entries carry the place where StandardWriter was called, not where write is called, so the
  // line is recorded here.
  auto write = l.logger.StandardWriter(); const auto line = __LINE__;
  // Trailing blanks and newlines are cut before the entry gets its own newline.
  write("http: TLS handshake error \t\n\n");
  // A write of nothing but a newline still makes an entry, with an empty message.
  write("\n");
  ASSERT_EQ(l.lines.size(), 2u);
  EXPECT_EQ(l.lines[0].first, Level::Info);
  EXPECT_THAT(l.lines[0].second,
              ::testing::EndsWith(fmt::format("format_test.cpp:{}: http: TLS handshake error\n", line)));
  EXPECT_THAT(l.lines[1].second, ::testing::EndsWith(": \n"));
}

TEST(CaptureLogger, KeepsEveryLine) {
  CaptureLogger log(Level::Debug);
  log.Trace("hidden");
  log.Debug("shown", {{"request_id", "abc"}});
  EXPECT_TRUE(log.Contains("shown: request_id=abc"));
  EXPECT_FALSE(log.Contains("hidden"));
  // A doubled newline would mean that an extra one was added to a line that already had its own.
  EXPECT_THAT(log.Text(), Not(HasSubstr("\n\n")));
}

}  // namespace
}  // namespace pellorand::logging
