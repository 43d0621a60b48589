#pragma once
// Where the program shows its page: in a window of its own, in the person's browser, or nowhere
// (the local API alone). Chosen once at start from the command line and what the machine offers.
#include <string>
#include <string_view>

#include "core/utils/error.hpp"

namespace pellorand::shell {

enum class Face { Window, Browser, None };

struct FaceOptions {
  std::string_view ui;  // --ui: "window", "browser", "none", or "" for the best there is
  bool headless = false;  // --headless, which means --ui none
  Error no_window;      // why no window can open here; no failure when one can
  bool desktop = false;  // a desktop session is there for a browser to open in
};

struct FaceChoice {
  Face face = Face::None;
  std::string note;  // what to tell the person at start, if anything
};

// The best there is when nothing is asked for: a window, else the browser where there is a
// desktop, else nothing. Fails for options that contradict each other, and for a window asked
// for where none can open.
Result<FaceChoice> ChooseFace(const FaceOptions& o);

}  // namespace pellorand::shell
