#include "core/shell/module.hpp"

namespace pellorand::shell {

Result<const ModuleApi*> LoadModule() {
  // Never unloaded: GTK and WebKit keep threads and handlers that outlive any window.
  static const Result<const ModuleApi*> loaded = detail::LoadFromProgramFolder();
  return loaded;
}

}  // namespace pellorand::shell
