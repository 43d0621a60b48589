/*
 * Settles the face through early returns whose order matters: contradicting options first, then
 * each explicit --ui value, then the fallbacks for an empty one.
 */
#include "core/shell/face.hpp"

namespace pellorand::shell {

namespace {
constexpr std::string_view kHeadless = "running headless (local API only)";
}

Result<FaceChoice> ChooseFace(const FaceOptions& o) {
  // --headless together with --ui none passes, as both ask for the same.
  if (o.headless && !o.ui.empty() && o.ui != "none") {
    return Errorf("--headless and --ui {} ask for different things: give one of them", o.ui);
  }
  if (o.headless || o.ui == "none") return FaceChoice{Face::None, std::string(kHeadless)};
  if (o.ui == "browser") return FaceChoice{Face::Browser, ""};
  if (o.ui == "window") {
    if (o.no_window) return Errorf("--ui window: {}; --ui browser shows the page in your browser", o.no_window.Text());
    return FaceChoice{Face::Window, ""};
  }
  if (!o.ui.empty()) return Errorf("--ui {}: not one of window, browser, none", o.ui);
  // From here ui is empty. When no window can open, the reason also begins the note shown to the
  // person.
  if (!o.no_window) return FaceChoice{Face::Window, ""};
  if (o.desktop) return FaceChoice{Face::Browser, o.no_window.Text() + "; showing the page in your browser"};
  return FaceChoice{Face::None, o.no_window.Text() + ", " + std::string(kHeadless)};
}

}  // namespace pellorand::shell
