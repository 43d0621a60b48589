#pragma once
// Small helpers of the Windows build's platform files (*_windows.cpp) only.
#include <string>
#include <string_view>

namespace pellorand::win32 {

// UTF-8 (the program's strings) to UTF-16 (the system's wide calls).
std::wstring Widen(std::string_view utf8);
// UTF-16 to UTF-8.
std::string Narrow(std::wstring_view utf16);
// The calling thread's last system error as lower-case text, in the POSIX build's words where
// there is a POSIX counterpart.
std::string LastErrorText();

}  // namespace pellorand::win32
