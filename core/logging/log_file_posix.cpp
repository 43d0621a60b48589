// The file-system calls of the log files on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/logging/log_file.hpp"
#include "core/utils/text.hpp"

namespace pellorand::logging::fileio {
namespace {

// Lower case like the rest of the program's error texts ("no such file or directory").
std::string SysText(int err) {
  return LowerFirst(std::generic_category().message(err));
}

int Fd(Handle h) { return static_cast<int>(h); }

}  // namespace

Error MakeDir(const std::string& path) {
  // EEXIST is also what mkdir reports when the path is a plain file, so success here does not
  // prove a directory. A missing parent is a failure, as only the last level is made.
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return Errorf("mkdir {}: {}", path, SysText(errno));
  return {};
}

Result<Handle> OpenAppend(const std::string& path) {
  // O_APPEND puts each write at the current end, so a file opened again continues after its old
  // lines. O_CLOEXEC keeps the descriptor out of programs started by exec.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return Errorf("open {}: {}", path, SysText(errno));
  return Handle{fd};
}

WriteResult WriteAll(Handle h, std::string_view data, const std::string& path) {
  WriteResult r;
  while (r.written < data.size()) {
    // One call may take fewer bytes than asked, so the next starts at r.written. An interrupted
    // call took nothing and is simply repeated.
    const auto n = ::write(Fd(h), data.data() + r.written, data.size() - r.written);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.err = Errorf("write {}: {}", path, SysText(errno));
      break;
    }
    r.written += static_cast<std::size_t>(n);
  }
  return r;
}

void Sync(Handle h) { ::fsync(Fd(h)); }

void Close(Handle h) { ::close(Fd(h)); }

Error Rename(const std::string& from, const std::string& to) {
  // An existing file at `to` is replaced.
  if (std::rename(from.c_str(), to.c_str()) != 0) return Errorf("rename {} {}: {}", from, to, SysText(errno));
  return {};
}

Handle Stdout() { return Handle{STDOUT_FILENO}; }

}  // namespace pellorand::logging::fileio
