// Linked into every test program of the Windows build. The C runtime writes "\r\n" for each "\n"
// on a text-mode stdout, and CTest's listing of a GoogleTest suite then reads every suite name
// with a stray "\r": plain "\n" keeps the listing as on Linux.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace {

[[maybe_unused]] const bool binary_output = [] {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  return true;
}();

}  // namespace
