#pragma once
// The figures of RequestSummary, worked out from the selected records' samples.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/user_agent/history/history.hpp"

namespace pellorand::history {

struct Sample {
  std::string model;
  std::int64_t started_at = 0;
  bool ok = false;
  std::optional<double> first_byte_ms;
  double total_ms = 0;
};

// Samples outside [r.from, r.to) are ignored.
Summary SummarizeSamples(const std::vector<Sample>& samples, const Range& r);

// The nearest-rank percentile (the ceil(percent/100 * n)-th smallest); none for no sample.
// Sorts the samples.
std::optional<double> Percentile(std::vector<double>& samples, int percent);

}  // namespace pellorand::history
