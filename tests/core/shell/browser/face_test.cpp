/*
 * Pins how the program decides where to show its page: in a window, in the browser or nowhere.
 * ChooseFace weighs the --ui value, the --headless flag, the reason a window cannot open and
 * whether there is a desktop, and returns a face with a note for the user, or an error. Without a
 * request it falls back step by step; an explicit request is either met or refused.
 */
#include "core/shell/face.hpp"

#include <gtest/gtest.h>

namespace pellorand::shell {
namespace {

TEST(ChooseFace, TakesWhatIsAskedForElseTheBestThereIs) {
  const Error no_display("no display available");
  const struct {
    std::string_view ui;
    bool headless;
    // Empty when a window can open; otherwise its text becomes the start of the note.
    Error no_window;
    // Matters once a window is ruled out and nothing was asked for: with a desktop the browser is
    // chosen, without one nothing is shown.
    bool desktop;
    Face face;
    std::string_view note;
  } cases[] = {
      {"", false, {}, true, Face::Window, ""},
      {"", false, no_display, true, Face::Browser, "no display available; showing the page in your browser"},
      {"", false, no_display, false, Face::None, "no display available, running headless (local API only)"},
      {"browser", false, {}, true, Face::Browser, ""},
      // Asked for over SSH: the page is served and its address printed, for a tunnel.
      {"browser", false, no_display, false, Face::Browser, ""},
      {"window", false, {}, false, Face::Window, ""},
      {"none", false, {}, true, Face::None, "running headless (local API only)"},
      {"", true, {}, true, Face::None, "running headless (local API only)"},
      {"none", true, no_display, false, Face::None, "running headless (local API only)"},
  };
  for (const auto& c : cases) {
    auto got = ChooseFace({c.ui, c.headless, c.no_window, c.desktop});
    ASSERT_TRUE(got) << c.ui << " " << c.headless << ": " << got.error().Text();
    EXPECT_EQ(got->face, c.face) << c.ui << " " << c.headless;
    EXPECT_EQ(got->note, c.note) << c.ui << " " << c.headless;
  }
}

// An explicit window request does not fall back to the browser as an empty one does. Headless
// together with browser is a contradiction, while headless together with none, in the table above,
// agrees.
TEST(ChooseFace, RefusesContradictionsAndAWindowThatCannotOpen) {
  auto window = ChooseFace({"window", false, Error("no display available"), true});
  ASSERT_FALSE(window);
  EXPECT_EQ(window.error().Text(),
            "--ui window: no display available; --ui browser shows the page in your browser");
  auto both = ChooseFace({"browser", true, {}, true});
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().Text(), "--headless and --ui browser ask for different things: give one of them");
}

}  // namespace
}  // namespace pellorand::shell
