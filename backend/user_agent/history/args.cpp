// The page's side of the history: its arguments checked, its results as JSON.
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "backend/user_agent/history/history.hpp"
#include "core/utils/json.hpp"

namespace pellorand::history {

namespace bj = boost::json;

namespace {

// The span a summary covers when the page gives no "from", in milliseconds: 60 * 60 * 1000.
constexpr std::int64_t kHourMs = 3'600'000;

// Checks the members of one argument object; each failure names the method and the key.
class ArgReader {
 public:
  // Both texts are kept as views, so they must outlive the reader; ParseQuery and ParseRange pass
  // string literals.
  ArgReader(std::string_view method, std::string_view what) : method_(method), what_(what) {}

  // The object's members, or a failure when the value is neither an object nor null.
  Error Open(const bj::value& v, std::initializer_list<std::string_view> keys) {
    // Null leaves obj_ unset. Find then reports each key as absent, so the caller's defaults stand
    // as if an empty object had come.
    if (v.is_null()) return {};
    if (!v.is_object()) {
      return Errorf("{}: the {} must be an object or null, got {}", method_, what_, json::KindName(v));
    }
    // Borrowed, not copied: the value given to Open must stay alive and unchanged while members
    // are read.
    obj_ = &v.get_object();
    for (const auto& kv : *obj_) {
      bool known = false;
      for (auto k : keys) known = known || kv.key() == k;
      // A misspelt key is refused rather than ignored; {"modle": "x"} would otherwise list every
      // model as if no filter had been asked for.
      if (!known) return Errorf("{}: unknown key {}", method_, Quote(kv.key()));
    }
    return {};
  }

  // null and absence leave out untouched; present says whether a value was given.
  Error Str(std::string_view key, std::string& out) {
    const bj::value* v = Find(key);
    if (!v) return {};
    if (!v->is_string()) return Errorf("{}: {} must be a string, got {}", method_, Quote(key), json::KindName(*v));
    out = std::string(v->get_string());
    return {};
  }

  // Accepts the three number kinds of Boost.JSON as long as the value fits a signed 64-bit
  // integer. On failure out keeps its former value.
  Error Int(std::string_view key, std::int64_t& out, bool* present = nullptr) {
    const bj::value* v = Find(key);
    // Set before the type check, with null counted as absent. ParseRange needs this to tell a
    // given 0 from a missing time.
    if (present) *present = v != nullptr;
    if (!v) return {};
    switch (v->kind()) {
      case bj::kind::int64: out = v->get_int64(); return {};
      case bj::kind::uint64:
        // Leaves the switch for the "too large" message at the end: 9223372036854775808 is one
        // more than an int64 can hold, and casting it would turn it negative.
        if (v->get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) break;
        out = static_cast<std::int64_t>(v->get_uint64());
        return {};
      case bj::kind::double_: {
        // Script numbers may arrive as doubles; a whole one within range is an integer.
        const double d = v->get_double();
        // 5.0 passes as 5, while 2.5 fails the first test. NaN equals nothing, itself included,
        // and infinity fails the second test. The bound lies just under 2^63 (about 9.223e18), so
        // the cast that follows is always defined.
        if (std::trunc(d) == d && std::fabs(d) < 9.2e18) {
          out = static_cast<std::int64_t>(d);
          return {};
        }
        std::string text;
        (void)json::AppendDouble(text, d);
        return Errorf("{}: {} must be an integer, got {}", method_, Quote(key), text);
      }
      default: return Errorf("{}: {} must be an integer, got {}", method_, Quote(key), json::KindName(*v));
    }
    return Errorf("{}: {} is too large, got {}", method_, Quote(key), v->get_uint64());
  }

  // Both ends are included. It tests the value the caller holds after Int, so a default left in
  // place is checked too.
  Error Between(std::string_view key, std::int64_t v, std::int64_t lo, std::int64_t hi) const {
    if (v >= lo && v <= hi) return {};
    return Errorf("{}: {} must be between {} and {}, got {}", method_, Quote(key), lo, hi, v);
  }

  // An absent key leaves out as it was, and the range test then runs on that value; the callers
  // start from 0, which passes.
  Error Time(std::string_view key, std::int64_t& out, bool* present = nullptr) {
    if (auto err = Int(key, out, present)) return err;
    if (out >= 0 && out <= kMaxTimeMs) return {};
    return Errorf("{}: {} must be a Unix time in ms between 0 and {}, got {}", method_, Quote(key), kMaxTimeMs, out);
  }

  // Equal times are accepted. As a Query's "to" is exclusive, such a range is valid but matches no
  // record.
  Error Order(std::int64_t from, std::int64_t to) const {
    if (from <= to) return {};
    return Errorf("{}: \"from\" must not be after \"to\", got {} and {}", method_, from, to);
  }

  std::string_view Method() const { return method_; }

  static std::string Quote(std::string_view s) {
    std::string out;
    json::AppendString(out, s, {.escape_html = false});
    return out;
  }

 private:
  // The one place where absent, null and "no object at all" become the same answer, nullptr, so
  // the typed readers need a single test.
  const bj::value* Find(std::string_view key) const {
    if (!obj_) return nullptr;
    const auto it = obj_->find(key);
    if (it == obj_->end() || it->value().is_null()) return nullptr;
    return &it->value();
  }

  std::string_view method_;
  std::string_view what_;
  const bj::object* obj_ = nullptr;
};

// A missing figure goes out as null, not 0, so the page can tell "nothing measured" from an
// instant reply.
bj::value OptNumber(const std::optional<double>& v) { return v ? bj::value(*v) : bj::value(nullptr); }

// Serves both the overall figures and each model's row; the overall object has no "model" key at
// all instead of an empty one.
bj::object StatsObject(const Stats& s, bool with_model) {
  bj::object o;
  if (with_model) o["model"] = s.model;
  o["count"] = s.count;
  o["failed"] = s.failed;
  o["error_rate"] = s.error_rate;
  o["first_byte_p50"] = OptNumber(s.first_byte_p50);
  o["first_byte_p95"] = OptNumber(s.first_byte_p95);
  o["total_p50"] = OptNumber(s.total_p50);
  o["total_p95"] = OptNumber(s.total_p95);
  return o;
}

}  // namespace

// Starts from the defaults of Query and overwrites what the page gave, so null yields page 1 with
// 20 records and no filters. The first failure ends the parse.
Result<Query> ParseQuery(const bj::value& v) {
  ArgReader r("ListRequests", "query");
  Query q;
  if (auto err = r.Open(v, {"model", "outcome", "key", "from", "to", "page", "size"})) return err;
  std::string outcome;
  if (auto err = r.Str("model", q.model)) return err;
  if (auto err = r.Str("outcome", outcome)) return err;
  if (outcome == "ok") {
    q.outcome = OutcomeFilter::Ok;
  } else if (outcome == "failed") {
    q.outcome = OutcomeFilter::Failed;
  } else if (!outcome.empty()) {
    // Reached for a text that is neither empty nor one of the two names. Absent, null and "" leave
    // the filter at Any.
    return Errorf("ListRequests: \"outcome\" must be \"ok\", \"failed\" or \"\", got {}", ArgReader::Quote(outcome));
  }
  if (auto err = r.Str("key", q.key)) return err;
  if (auto err = r.Time("from", q.from)) return err;
  if (auto err = r.Time("to", q.to)) return err;
  // Zero means "no bound" here, so the order is checked when both ends are set. With from 5000 and
  // to 0 a plain comparison would refuse a valid open-ended query.
  if (q.from != 0 && q.to != 0) {
    if (auto err = r.Order(q.from, q.to)) return err;
  }
  if (auto err = r.Int("page", q.page)) return err;
  // Also covers the default: an absent key leaves page at 1, which passes.
  if (q.page < 1) return Errorf("ListRequests: \"page\" must be at least 1, got {}", q.page);
  if (auto err = r.Int("size", q.size)) return err;
  if (auto err = r.Between("size", q.size, 1, kMaxPageSize)) return err;
  return q;
}

// Unlike a Query, a Range has no open ends: a missing time is replaced by a real one. With now_ms
// 1,800,000,000,000 and a null argument the result runs from 1,799,996,400,000 to
// 1,800,000,000,000 in 24 buckets.
Result<Range> ParseRange(const bj::value& v, std::int64_t now_ms) {
  ArgReader r("RequestSummary", "range");
  Range out;
  if (auto err = r.Open(v, {"from", "to", "buckets"})) return err;
  bool has_from = false;
  bool has_to = false;
  if (auto err = r.Time("from", out.from, &has_from)) return err;
  if (auto err = r.Time("to", out.to, &has_to)) return err;
  // now_ms has not passed through Time, so it is brought into the same limits here.
  if (!has_to) out.to = std::clamp<std::int64_t>(now_ms, 0, kMaxTimeMs);
  // Depends on "to" being settled first. A given "to" of 1,000,000 would put "from" at -2,600,000,
  // so it stops at 0.
  if (!has_from) out.from = std::max<std::int64_t>(0, out.to - kHourMs);
  // Checked after the defaults are in, so a "from" later than now without a "to" is refused as
  // well.
  if (auto err = r.Order(out.from, out.to)) return err;
  if (auto err = r.Int("buckets", out.buckets)) return err;
  if (auto err = r.Between("buckets", out.buckets, 1, kMaxBuckets)) return err;
  return out;
}

// Also the source of each JSON Lines row in an export, so a key changed here changes the exported
// files too.
bj::value ToJson(const Record& r) {
  bj::object o;
  o["id"] = r.id;
  o["started_at"] = r.started_at;
  o["route"] = r.route;
  o["model"] = r.model;
  o["key"] = r.key;
  o["stream"] = r.stream;
  o["status"] = r.status;
  o["outcome"] = r.outcome;
  // Derived from outcome when written; it is not a stored field.
  o["ok"] = r.ok();
  o["first_byte_ms"] = OptNumber(r.first_byte_ms);
  o["total_ms"] = r.total_ms;
  o["events"] = r.events;
  o["bytes_in"] = r.bytes_in;
  o["bytes_out"] = r.bytes_out;
  o["gateway"] = r.gateway;
  o["asked_model"] = r.asked_model;
  return o;
}

bj::value ToJson(const Page& p) {
  bj::array records;
  records.reserve(p.records.size());
  for (const auto& r : p.records) records.push_back(ToJson(r));
  bj::object o;
  o["records"] = std::move(records);
  o["total"] = p.total;
  o["page"] = p.page;
  o["size"] = p.size;
  o["unavailable"] = p.unavailable;
  // Present when records were lost; a reader has to take a missing key as zero.
  if (p.dropped > 0) o["dropped"] = p.dropped;
  return o;
}

// Models and series keep the order they have in the Summary. Series entries are built here rather
// than by StatsObject because a bucket has a start and end but no total times.
bj::value ToJson(const Summary& s) {
  bj::array models;
  for (const auto& m : s.models) models.push_back(StatsObject(m, true));
  bj::array series;
  for (const auto& b : s.series) {
    bj::object o;
    o["start"] = b.start;
    o["end"] = b.end;
    o["count"] = b.count;
    o["failed"] = b.failed;
    o["first_byte_p50"] = OptNumber(b.first_byte_p50);
    o["first_byte_p95"] = OptNumber(b.first_byte_p95);
    series.push_back(std::move(o));
  }
  bj::object o;
  o["from"] = s.from;
  o["to"] = s.to;
  o["overall"] = StatsObject(s.overall, false);
  o["models"] = std::move(models);
  o["series"] = std::move(series);
  o["refused_key"] = s.refused_key;
  o["unavailable"] = s.unavailable;
  if (s.dropped > 0) o["dropped"] = s.dropped;
  return o;
}

bj::value ToJson(const Cleared& c) {
  bj::object o;
  o["removed"] = c.removed;
  o["unavailable"] = c.unavailable;
  return o;
}

}  // namespace pellorand::history
