#include <windows.h>

#include <cctype>
#include <system_error>

#include "core/utils/win32.hpp"
#include "core/utils/text.hpp"

namespace pellorand::win32 {

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                                      nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string LastErrorText() {
  // An error with a POSIX counterpart reads as on Linux ("no such file or directory"); any other
  // keeps the system's own text.
  const std::error_code code(static_cast<int>(::GetLastError()), std::system_category());
  auto text = code.default_error_condition().message();
  // The system's texts end in ".\r\n"; all start with a capital.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
  return LowerFirst(std::move(text));
}

}  // namespace pellorand::win32
