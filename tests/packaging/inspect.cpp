// Reads an installation the way Windows does, for tests/packaging/windows-installer.sh:
//   packaging-inspect shortcut FILE.lnk   target=, arguments= and folder= (the working folder)
//   packaging-inspect version FILE.exe    the version information's ProductName=, ProductVersion=,
//                                         FileVersion=, and icons= (how many the file holds)
// One "key=value" line each, UTF-8; exit status 1 with the reason on standard error.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <winver.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/utils/win32.hpp"

namespace {

using pellorand::win32::Narrow;
using pellorand::win32::Widen;

void Line(const char* key, const std::wstring& value) {
  const auto text = std::string(key) + "=" + Narrow(value) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// Returns the exit status, so a caller can report and leave in one statement.
int Fail(const std::string& what) {
  std::fprintf(stderr, "packaging-inspect: %s\n", what.c_str());
  return 1;
}

// Loads the file into a COM shell link object and prints its stored fields; COM has to be started
// before the object can be created.
int Shortcut(const std::wstring& file) {
  if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return Fail("COM does not start");
  IShellLinkW* link = nullptr;
  if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link)))) {
    return Fail("no shell link object");
  }
  // The same object is reached through a second interface, the one that loads files. Each pointer
  // holds its own reference, hence the two releases at the end.
  IPersistFile* persist = nullptr;
  if (FAILED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist))) ||
      FAILED(persist->Load(file.c_str(), STGM_READ))) {
    return Fail("cannot read the shortcut " + Narrow(file));
  }
  std::vector<wchar_t> buf(32768);
  const auto size = static_cast<int>(buf.size());
  // SLGP_RAWPATH returns the path as stored, with environment variables left unexpanded.
  if (FAILED(link->GetPath(buf.data(), size, nullptr, SLGP_RAWPATH))) return Fail("no target");
  Line("target", buf.data());
  // The results of the next two calls are not checked, so the buffer is emptied before each; a
  // call that wrote nothing would otherwise print the previous value again.
  buf[0] = L'\0';
  link->GetArguments(buf.data(), size);
  Line("arguments", buf.data());
  buf[0] = L'\0';
  link->GetWorkingDirectory(buf.data(), size);
  Line("folder", buf.data());
  persist->Release();
  link->Release();
  return 0;
}

// Version strings are filed under a language and code page, so the translation table is read first
// and its first entry picks the block to query.
int Version(const std::wstring& file) {
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) return Fail("no version information in " + Narrow(file));
  std::vector<char> info(size);
  if (!::GetFileVersionInfoW(file.c_str(), 0, size, info.data())) return Fail("cannot read the version information");
  // Points into info rather than to a copy, so info must outlive it.
  struct Translation {
    WORD language, codepage;
  }* translations = nullptr;
  UINT len = 0;
  if (!::VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations), &len) ||
      len < sizeof(Translation)) {
    return Fail("no translation in the version information");
  }
  wchar_t prefix[64];
  // Four hex digits each: language 0x0409 with code page 0x04b0 gives \StringFileInfo\040904b0\,
  // to which each key is appended.
  std::swprintf(prefix, 64, L"\\StringFileInfo\\%04x%04x\\", translations->language, translations->codepage);
  for (const char* key : {"ProductName", "ProductVersion", "FileVersion"}) {
    wchar_t* value = nullptr;
    UINT n = 0;
    const auto path = prefix + Widen(key);
    // A missing string prints as an empty value, so all three keys still appear.
    if (!::VerQueryValueW(info.data(), path.c_str(), reinterpret_cast<void**>(&value), &n)) value = nullptr;
    Line(key, value ? std::wstring(value) : L"");
  }
  // Index -1 with null arrays makes the call return the number of icons instead of extracting
  // them.
  Line("icons", std::to_wstring(::ExtractIconExW(file.c_str(), -1, nullptr, nullptr, 0)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Fail("usage: packaging-inspect shortcut FILE.lnk | version FILE.exe");
  const std::string what = argv[1];
  const std::wstring file = Widen(argv[2]);
  if (what == "shortcut") return Shortcut(file);
  if (what == "version") return Version(file);
  return Fail("unknown request " + what);
}
