#include <windows.h>

#include <cstdio>

#include "core/console/console.hpp"

namespace pellorand::console {
namespace {

// A stream the starting program handed over (a pipe, a file, `> out.txt` in a terminal) is kept:
// the starter reads it.
bool Handed(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) != FILE_TYPE_UNKNOWN;
}

// The C runtime's streams and the system's standard handles (which the logger's console copy
// writes to) both onto the console just attached.
void UseConsole() {
  FILE* f = nullptr;
  (void)freopen_s(&f, "CONOUT$", "w", stdout);
  (void)freopen_s(&f, "CONOUT$", "w", stderr);
  (void)freopen_s(&f, "CONIN$", "r", stdin);
  HANDLE out = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  if (out != INVALID_HANDLE_VALUE) {
    ::SetStdHandle(STD_OUTPUT_HANDLE, out);
    ::SetStdHandle(STD_ERROR_HANDLE, out);
  }
  HANDLE in = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (in != INVALID_HANDLE_VALUE) ::SetStdHandle(STD_INPUT_HANDLE, in);
}

}  // namespace

Output Connect(bool own_console) {
  if (Handed(STD_OUTPUT_HANDLE) || Handed(STD_ERROR_HANDLE)) return Output::Given;
  if (::AttachConsole(ATTACH_PARENT_PROCESS)) {
    UseConsole();
    return Output::Terminal;
  }
  if (own_console && ::AllocConsole()) {
    UseConsole();
    return Output::Own;
  }
  return Output::None;
}

}  // namespace pellorand::console
