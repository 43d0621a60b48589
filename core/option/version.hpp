#pragma once
// The program's version and the source revision it was built from, both set by the build.
#include <string>
#include <string_view>

namespace pellorand::option {

// The project's version, "1.0.0".
std::string_view VersionNumber();
// The abbreviated git commit, with "-dirty" when the build had uncommitted changes; "unknown"
// for a build outside a git checkout.
std::string_view SourceRevision();
// "1.0.0 (3f2a9c1b7d0e)": what --version prints after the program's name and the About view shows.
std::string VersionText();

}  // namespace pellorand::option
