/*
 * Turns the named entry points of the window module into typed API tables, looking each one up
 * once per process.
 */
#include "core/shell/module.hpp"

namespace pellorand::shell {

namespace {

template <typename Api>
Result<const Api*> Table(const char* name) {
  auto entry = detail::ModuleEntry(name);
  if (!entry) return entry.error();
  using Entry = const Api* (*)();
  // The cast is unchecked: the entry must take no arguments and return a pointer to Api.
  return reinterpret_cast<Entry>(*entry)();
}

}  // namespace

Result<const ModuleApi*> LoadModule() {
  // A failure is kept as well: later calls return the same error without another try.
  static const Result<const ModuleApi*> loaded = Table<ModuleApi>(kModuleEntry);
  return loaded;
}

Result<const TrayApi*> LoadTray() {
  static const Result<const TrayApi*> loaded = Table<TrayApi>(kTrayEntry);
  return loaded;
}

}  // namespace pellorand::shell
