/*
 * Returns the macros of pellorand_version.inc as text, and joins them as "version (revision)" for
 * the help and --version.
 */
#include "core/option/version.hpp"

#include <fmt/format.h>

#include "pellorand_version.inc"

namespace pellorand::option {

std::string_view VersionNumber() { return PELLORAND_VERSION_NUMBER; }

std::string_view SourceRevision() { return PELLORAND_SOURCE_REVISION; }

std::string VersionText() { return fmt::format("{} ({})", VersionNumber(), SourceRevision()); }

}  // namespace pellorand::option
