#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include "core/shell/module.hpp"

namespace pellorand::shell::detail {

namespace {

constexpr const char* kModuleFile = "pellorand-window.so";

// The folder of the running program, where the build and an installation put the module.
std::string ProgramFolder() {
  char path[PATH_MAX];
  const auto n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  const std::string exe(path, static_cast<std::size_t>(n));
  const auto slash = exe.rfind('/');
  return slash == std::string::npos ? "." : exe.substr(0, slash);
}

}  // namespace

Result<const ModuleApi*> LoadFromProgramFolder() {
  const std::string file = ProgramFolder() + "/" + kModuleFile;
  // Local binding keeps the module's own copies of shared code from standing in for the program's.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return Errorf("load window module: {}", ::dlerror());
  using Entry = const ModuleApi* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, kModuleEntry));
  if (!entry) return Errorf("load window module {}: no entry {}", file, kModuleEntry);
  return entry();
}

}  // namespace pellorand::shell::detail
