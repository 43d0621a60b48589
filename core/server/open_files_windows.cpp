// The process's open-file limit on Windows: there is none to raise.
#include "core/server/server.hpp"

namespace pellorand::server {

Result<OpenFileLimit> RaiseOpenFileLimit() { return OpenFileLimit{}; }

}  // namespace pellorand::server
