// The history leaving the program: a large history streamed out in pieces and read back equal,
// in both forms, and the --since times.
#include <algorithm>
#include <ctime>
#include <optional>

#include <boost/json.hpp>

#include "core/utils/json.hpp"
#include "tests/backend/user_agent/history/fixture.hpp"

namespace pellorand::history {
namespace {

using namespace testing;
namespace bj = boost::json;

// RFC 4180 rows: quoted fields may hold commas, quotes (doubled) and line breaks.
std::vector<std::vector<std::string>> ReadCsv(std::string_view text) {
  // One row with one empty field exists from the start, so rows.back().back() is valid on the
  // first character; empty text therefore gives one row with one empty field, not zero rows.
  std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Taken anew for each character, since the emplace_back calls below start another field or row
    // and can move the old ones.
    auto& field = rows.back().back();
    if (quoted) {
      // The look-ahead must come before the test for a closing quote: inside quotes, a"",b reads
      // as a",b because the second quote is skipped and the field stays open.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().emplace_back();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
      // A line break at the very end of the text closes the last row without opening another, so
      // "a,b\r\n" is one row. A lone \r or \n is kept as field text.
      if (i + 1 < text.size()) rows.emplace_back(1);
    } else {
      field += c;
    }
  }
  return rows;
}

// A CSV row as the page's record object, numbers and truth values typed again.
bj::value CsvRecord(const std::vector<std::string>& header, const std::vector<std::string>& row) {
  // Fields pair with the header by position up to the shorter of the two; a missing column leaves
  // its key out, and the comparison with ToJson then fails.
  bj::object o;
  for (std::size_t i = 0; i < header.size() && i < row.size(); ++i) {
    const auto& k = header[i];
    const auto& v = row[i];
    if (k == "stream" || k == "ok") {
      o[k] = v == "true";
    } else if (k == "first_byte_ms" || k == "total_ms") {
      if (v.empty()) {
        // An empty field stands for a time that was not measured, which is null in the record
        // object and not 0.
        o[k] = nullptr;
      } else {
        // Times must become doubles and the counters below integers: Boost.JSON does not hold a
        // double equal to an integer, even for the same number.
        o[k] = std::stod(v);
      }
    } else if (k == "id" || k == "started_at" || k == "status" || k == "events" || k == "bytes_in" || k == "bytes_out") {
      o[k] = std::stoll(v);
    } else {
      o[k] = v;
    }
  }
  return o;
}

TEST(Export, AHundredThousandRecordsStreamOutInPiecesAndReadBackEqual) {
  TempDir dir;
  const auto db = dir.path() / "requests.db";
  constexpr std::int64_t kRecords = 100'000;
  {
    auto s = QuickSettings(db);
    // Both limits are set to zero because the test expects every record back, so retention may
    // take none of them.
    s.max_records = 0;
    s.max_age = std::chrono::milliseconds(0);
    Store store(s, std::make_shared<logging::CaptureLogger>());
    for (std::int64_t i = 0; i < kRecords; ++i) {
      // Every field a CSV reader can trip on turns up: separators, quotes, line breaks, other scripts.
      auto r = MakeRecord(1000 + i, i % 3 == 0 ? "sim-chat" : "其他模型", i % 7 == 0 ? "gateway said \"no\", twice\nthen stopped" : "ok");
      // Every fifth record has no first byte time, which must survive as null in JSON and as an
      // empty field in CSV.
      if (i % 5 == 0) r.first_byte_ms.reset();
      if (i % 11 == 0) r.asked_model = "claude-*,haiku";
      store.Add(std::move(r));
      // Within the queue's bound: nothing dropped.
      if (i % 10'000 == 9'999) {
        ASSERT_TRUE(store.Flush());
      }
    }
    ASSERT_TRUE(store.Flush());
    ASSERT_EQ(store.Counters().dropped, 0u);
  }
  // Asking for one more than was written lets a surplus record show up in the size check.
  auto all = ReadNewest(db, kRecords + 1);
  ASSERT_TRUE(all.ok()) << all.error().Text();
  ASSERT_EQ(all->size(), static_cast<std::size_t>(kRecords));

  for (const auto format : {Format::Jsonl, Format::Csv}) {
    std::string out;
    std::size_t pieces = 0, largest = 0;
    auto written = ExportRecords(db, Query{}, 0, format, [&](std::string_view piece) {
      // The sink is called once per piece and returns an empty Error to let the export go on.
      ++pieces;
      largest = std::max(largest, piece.size());
      out += piece;
      return Error();
    });
    ASSERT_TRUE(written.ok()) << written.error().Text();
    EXPECT_EQ(*written, kRecords);
    // Held at most one piece and the row that filled it: memory stays bounded whatever the size.
    EXPECT_LE(largest, kExportPiece + 1024);
    // An export that handed over everything in one piece would fail here, whatever the length of
    // the text.
    EXPECT_GT(pieces, out.size() / (kExportPiece + 1024));

    std::vector<bj::value> back;
    if (format == Format::Jsonl) {
      std::size_t start = 0;
      // Only text ended by a line feed counts as a line, so a missing last line feed loses a
      // record and fails the size check below.
      for (auto end = out.find('\n'); end != std::string::npos; start = end + 1, end = out.find('\n', start)) {
        back.push_back(json::Parse(std::string_view(out).substr(start, end - start)).value());
      }
    } else {
      const auto rows = ReadCsv(out);
      ASSERT_GT(rows.size(), 1u);
      // Row 0 holds the column names, so records start at row 1.
      for (std::size_t i = 1; i < rows.size(); ++i) back.push_back(CsvRecord(rows[0], rows[i]));
    }
    ASSERT_EQ(back.size(), all->size());
    for (std::size_t i = 0; i < back.size(); ++i) {
      // Compared by position, so the export must keep ReadNewest's order. The assertion stops at
      // the first difference instead of printing up to 100'000 of them.
      ASSERT_EQ(back[i], ToJson((*all)[i])) << (format == Format::Csv ? "csv" : "jsonl") << " record " << i;
    }
  }

  // The filters select as the inspector's list does.
  const Query narrowed{.model = "sim-chat", .outcome = OutcomeFilter::Failed, .from = 1000 + kRecords / 2};
  // The chosen records have i from 50'000 on, divisible by 3 (model) and by 7 (failed), so by 21:
  // 50'001 to 99'981, which makes 2'381.
  auto expected = ReadNewest(db, kRecords, narrowed);
  ASSERT_TRUE(expected.ok());
  std::int64_t lines = 0;
  auto written = ExportRecords(db, narrowed, 0, Format::Jsonl, [&](std::string_view piece) {
    // Counting line feeds counts records only because JSON escapes the one inside each failed
    // outcome's text.
    lines += std::count(piece.begin(), piece.end(), '\n');
    return Error();
  });
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written, static_cast<std::int64_t>(expected->size()));
  EXPECT_EQ(lines, *written);
  EXPECT_GT(lines, 0);

  // A sink that fails stops the export with its failure.
  auto refused = ExportRecords(db, Query{}, 0, Format::Csv, [](std::string_view) { return Error("disk full"); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "disk full");
  // A database that does not exist is an error, not an export of nothing.
  EXPECT_FALSE(ExportRecords(dir.path() / "absent.db", Query{}, 0, Format::Csv, [](std::string_view) { return Error(); }).ok());
}

TEST(Export, SinceTimes) {
  constexpr std::int64_t kNow = 1'700'000'000'000;
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so 11 is December.
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 1;
  tm.tm_hour = 8;
  tm.tm_min = 30;
  // Minus one lets mktime find out whether summer time applies in the machine's zone.
  tm.tm_isdst = -1;
  // mktime reads the fields as local time, so the expected values hold only if ParseSince takes
  // dates as local too. Seconds become milliseconds.
  const std::int64_t morning = static_cast<std::int64_t>(std::mktime(&tm)) * 1000;
  struct Case {
    std::string text;
    std::optional<std::int64_t> want;
  };
  // Spans count back from kNow: 30m is 1'800'000 ms earlier. A date alone means local midnight,
  // 510 minutes before morning. Cases with no value must be refused, among them a missing number,
  // a minus sign, an unknown unit, month 13 and trailing text.
  const Case cases[] = {
      {"30m", kNow - 30 * 60'000},
      {"12h", kNow - 12 * 3'600'000LL},
      {"7d", kNow - 7 * 86'400'000LL},
      {"0d", kNow},
      {"2026-12-01T08:30", morning},
      {"2026-12-01T08:30:15", morning + 15'000},
      {"2026-12-01", morning - (8 * 60 + 30) * 60'000LL},
      {"", std::nullopt},
      {"d", std::nullopt},
      {"-5m", std::nullopt},
      {"5w", std::nullopt},
      {"2026-13-01", std::nullopt},
      {"2026-12-01 08:30", std::nullopt},
      {"2026-12-01T08:30x", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseSince(c.text, kNow);
    if (!c.want) {
      EXPECT_FALSE(got.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, *c.want) << c.text;
  }
  EXPECT_EQ(ParseSince("yesterday", kNow).error().Text(),
            R"(--since: "yesterday" is neither a time ago (30m, 12h, 7d) nor a date (2026-12-01, 2026-12-01T08:30))");
}

}  // namespace
}  // namespace pellorand::history
