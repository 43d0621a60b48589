// A stand-in for the window module, put beside the Windows test programs as pellorand-window.dll so
// that the loader's Windows form is tested before a Windows window exists.
#include "core/shell/module.hpp"

extern "C" __declspec(dllexport) const pellorand::shell::ModuleApi* pellorand_window_api() {
  using namespace pellorand;
  using namespace pellorand::shell;
  static const ModuleApi api{
      [](const WindowSettings&, const embed::FS&, std::vector<BoundObject>, Hooks) {
        return Error("no window in the stand-in module");
      },
      [] { return true; },
      [] {},
      []() -> Result<std::string> { return Error("no window in the stand-in module"); },
      [] {},
  };
  return &api;
}
