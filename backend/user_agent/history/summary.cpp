/*
 * Turns samples into counts, error rates and percentiles for a whole range, for each model and for
 * each time bucket. One pass adds every sample inside the range to three tallies. Finishing a
 * tally then sorts the times it collected and reads the percentiles from them, so it comes after
 * the last add.
 */
#include "backend/user_agent/history/summary.hpp"

#include <algorithm>
#include <map>

namespace pellorand::history {

namespace {

struct Tally {
  std::int64_t count = 0;
  std::int64_t failed = 0;
  std::vector<double> first_byte;
  std::vector<double> total;

  void Add(const Sample& s) {
    ++count;
    if (!s.ok) ++failed;
    // A sample without a first byte still counts and adds its total time, so this list can be
    // shorter than the other.
    if (s.first_byte_ms) first_byte.push_back(*s.first_byte_ms);
    total.push_back(s.total_ms);
  }

  Stats Finish(std::string model) {
    Stats st;
    st.model = std::move(model);
    st.count = count;
    st.failed = failed;
    st.error_rate = count == 0 ? 0.0 : static_cast<double>(failed) / static_cast<double>(count);
    st.first_byte_p50 = Percentile(first_byte, 50);
    st.first_byte_p95 = Percentile(first_byte, 95);
    st.total_p50 = Percentile(total, 50);
    st.total_p95 = Percentile(total, 95);
    return st;
  }
};

// Bucket i starts at from + ceil(i * span / n): every millisecond then falls in the bucket
// floor((t - from) * n / span), and the parts differ in length by at most one millisecond.
std::int64_t BucketStart(const Range& r, std::int64_t n, std::int64_t i) {
  const std::int64_t span = r.to - r.from;
  // With a span of 10 and n = 3 the starts are 0, 4, 7 and 10 past from; i = n gives exactly r.to,
  // so the last bucket ends there.
  return r.from + (i * span + n - 1) / n;
}

}  // namespace

std::optional<double> Percentile(std::vector<double>& samples, int percent) {
  if (samples.empty()) return std::nullopt;
  std::sort(samples.begin(), samples.end());
  // Integer arithmetic: 0.95 * 20 in doubles is not exactly 19.
  const auto n = static_cast<std::int64_t>(samples.size());
  // Rounds up: 95 percent of 20 samples gives 1999 / 100 = 19. The floor of 1 keeps percent 0 from
  // indexing before the first sample.
  const std::int64_t rank = std::max<std::int64_t>(1, (percent * n + 99) / 100);
  return samples[static_cast<std::size_t>(rank - 1)];
}

Summary SummarizeSamples(const std::vector<Sample>& samples, const Range& r) {
  Summary out;
  out.from = r.from;
  out.to = r.to;
  const std::int64_t span = r.to - r.from;
  const std::int64_t n = std::clamp<std::int64_t>(r.buckets, 1, kMaxBuckets);
  Tally overall;
  std::map<std::string, Tally> models;
  std::vector<Tally> buckets(static_cast<std::size_t>(n));
  for (const auto& s : samples) {
    // Also protects the division below: a sample that passes implies span > 0 and an index of at
    // most n - 1.
    if (s.started_at < r.from || s.started_at >= r.to) continue;
    overall.Add(s);
    models[s.model].Add(s);
    buckets[static_cast<std::size_t>((s.started_at - r.from) * n / span)].Add(s);
  }
  out.overall = overall.Finish("");
  for (auto& [model, tally] : models) out.models.push_back(tally.Finish(model));
  // The map gave name order, which stable_sort keeps among equal counts.
  std::stable_sort(out.models.begin(), out.models.end(),
                   [](const Stats& a, const Stats& b) { return a.count > b.count; });
  // Empty buckets are emitted too, with zero counts and no percentiles, so the series has n
  // entries.
  for (std::int64_t i = 0; i < n; ++i) {
    auto st = buckets[static_cast<std::size_t>(i)].Finish("");
    out.series.push_back(Bucket{.start = BucketStart(r, n, i),
                                .end = BucketStart(r, n, i + 1),
                                .count = st.count,
                                .failed = st.failed,
                                .first_byte_p50 = st.first_byte_p50,
                                .first_byte_p95 = st.first_byte_p95});
  }
  return out;
}

}  // namespace pellorand::history
