#pragma once
// Internal to core/logging: one rotating log file, and beneath it the handful of file-system calls
// that differ between platforms (log_file_posix.cpp).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/logging/clock.hpp"
#include "core/utils/error.hpp"

namespace pellorand::logging {

// What one write took: the bytes that reached the file, and the failure that stopped the rest.
struct WriteResult {
  std::size_t written = 0;
  Error err;
};

namespace fileio {

// An open file of the platform (a descriptor here); kNoFile when none is open.
using Handle = std::intptr_t;
inline constexpr Handle kNoFile = -1;

// Creates one directory level; an existing directory is no failure.
Error MakeDir(const std::string& path);
// Opens for appending, creating the file when missing.
Result<Handle> OpenAppend(const std::string& path);
// Writes all of data unless a failure stops it; `path` names the file in the error.
WriteResult WriteAll(Handle h, std::string_view data, const std::string& path);
// Pushes what was written to storage.
void Sync(Handle h);
void Close(Handle h);
Error Rename(const std::string& from, const std::string& to);
// The process's standard output, written past the C library's buffer and its lock: a console that
// stops taking output then blocks only the thread writing to it, and never the process's exit.
Handle Stdout();

}  // namespace fileio

// One rotating file; `acquire` keeps a write from overlapping the file's rotation.
class LogFile {
 public:
  LogFile(std::string name, std::string policy, std::shared_ptr<const Clock> clock);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  std::string Path() const;

  Error OpenNew();
  WriteResult Write(std::string_view data);
  void Close();
  // Moves the current file to its dated name and opens a fresh one. When the move fails the file
  // is opened again under its own name, so that the log goes on; the failure is returned.
  Error RotateRename();

 private:
  Error OpenNewLocked();
  void CloseLocked();

  const std::string name_;
  const std::string policy_;
  const std::shared_ptr<const Clock> clock_;
  std::mutex acquire_;
  fileio::Handle file_ = fileio::kNoFile;
};

}  // namespace pellorand::logging
