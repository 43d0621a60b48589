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

Result<void*> ModuleEntry(const char* name) {
  const std::string file = ProgramFolder() + "/" + kModuleFile;
  // Never unloaded: GTK and WebKit keep threads and handlers that outlive any window. Local binding
  // keeps the module's own copies of shared code from standing in for the program's.
  static void* const handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  static const std::string failure = handle ? "" : ::dlerror();
  if (!handle) return Errorf("load window module: {}", failure);
  void* entry = ::dlsym(handle, name);
  if (!entry) return Errorf("load window module {}: no entry {}", file, name);
  return entry;
}

}  // namespace pellorand::shell::detail
