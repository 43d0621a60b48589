#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/instance/instance.hpp"

namespace pellorand::instance::detail {
namespace {

class PosixLock final : public FileLock {
 public:
  PosixLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  // The name goes first, while the lock is still held: a start that opened the old file meanwhile
  // sees that its file is no longer the one named there and tries again.
  ~PosixLock() override {
    ::unlink(path_.c_str());
    ::close(fd_);
  }

 private:
  std::string path_;
  int fd_;
};

}  // namespace

Result<std::unique_ptr<FileLock>> TryLock(const std::string& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Errorf("open {}: {}", path, std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      ::close(fd);
      if (e == EWOULDBLOCK) return std::unique_ptr<FileLock>();
      return Errorf("lock {}: {}", path, std::strerror(e));
    }
    struct stat held{}, named{};
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      return std::unique_ptr<FileLock>(std::make_unique<PosixLock>(path, fd));
    }
    // The holder removed the file between our open and our lock: take the one named now.
    ::close(fd);
  }
}

}  // namespace pellorand::instance::detail
