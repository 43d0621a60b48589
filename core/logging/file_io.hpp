#pragma once
// Internal to core/logging: the handful of file-system calls of the log files that differ between
// platforms (file_io_posix.cpp, file_io_windows.cpp).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/utils/error.hpp"

namespace pellorand::logging {

// What one write took: the bytes that reached the file, and the failure that stopped the rest.
struct WriteResult {
  std::size_t written = 0;
  Error err;
};

namespace fileio {

// An open file of the platform (a descriptor or a handle); kNoFile when none is open.
using Handle = std::intptr_t;
inline constexpr Handle kNoFile = -1;

// Creates one directory level; an existing directory is no failure.
Error MakeDir(const std::string& path);
// Opens for appending, creating the file when missing; never inherited by child processes.
Result<Handle> OpenAppend(const std::string& path);
// Writes all of data unless a failure stops it; `path` names the file in the error.
WriteResult WriteAll(Handle h, std::string_view data, const std::string& path);
// Pushes what was written to storage.
void Sync(Handle h);
void Close(Handle h);
Error Rename(const std::string& from, const std::string& to);

}  // namespace fileio
}  // namespace pellorand::logging
