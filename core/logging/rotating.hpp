#pragma once
// The program's logger over its rotating files, and the options that shape it.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/logging/clock.hpp"
#include "core/logging/logger.hpp"
#include "core/utils/error.hpp"

namespace pellorand::logging {

struct LogOptions {
  std::string Path = "logs";
  std::string Level = "info";
  std::string Format = "text";
  std::string Rotate = "day";
};

// The program's logger over the rotating files <path>/<app>.log and <path>/<app>_trace.log,
// each entry also copied to standard output. Callers only format their lines and queue them, and
// never wait: one task of the logger writes them in batches, another copies them to the console.
Result<std::shared_ptr<Logger>> NewLogger(std::string_view app, const LogOptions& options);

// The same with the clock that drives its time stamps and its rotation, and the bound of its queue
// (kQueueBytes).
Result<std::shared_ptr<Logger>> NewLogger(std::string_view app, const LogOptions& options,
                                          std::shared_ptr<const Clock> clock, std::size_t queue_bytes = kQueueBytes);

}  // namespace pellorand::logging
