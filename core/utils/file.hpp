#pragma once
// Whole-file reads that differ between platforms only below this line (file_posix.cpp,
// file_windows.cpp).
#include <string>

#include "core/utils/error.hpp"

namespace pellorand {

// The bytes of the file at path (UTF-8), never inherited by a process started meanwhile.
// Fails with "open PATH: reason" or "read PATH: reason" (a folder fails too).
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace pellorand
