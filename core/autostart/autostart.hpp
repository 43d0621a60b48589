#pragma once
// Starting with the person's session, when they ask for it: on Linux an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/pellorand.desktop), on Windows a value under the per-user Run key.
// A program started that way is given kArgument and opens no page.
#include <filesystem>
#include <string>

#include "core/utils/error.hpp"

namespace pellorand::autostart {

inline constexpr const char* kArgument = "--autostart";

struct Place {
  // The program the session starts: the running one unless a test says otherwise.
  std::filesystem::path program;
  // Linux: the folder holding the autostart entries; Windows: the registry key below
  // HKEY_CURRENT_USER holding the Run values.
  std::string where;
  // The entry's file name without ".desktop", or the Run value's name.
  std::string name = "pellorand";
};

// This system's place for the running program: Linux $XDG_CONFIG_HOME/autostart (an absolute value
// only), else ~/.config/autostart; Windows Software\Microsoft\Windows\CurrentVersion\Run.
Result<Place> ThisProgram();

// Whether the session starts the program of `place` (an entry for another program, or one turned
// off, does not count).
Result<bool> Enabled(const Place& place);
// Writes the entry, replacing one already there.
Error Enable(const Place& place);
// Removes the entry; none there is no failure.
Error Disable(const Place& place);

// The desktop entry's text for a program (Linux); TryExec leaves it inert once the program is
// removed.
std::string DesktopEntry(const std::filesystem::path& program);

// The command the session runs (Windows): the program in quotes, then kArgument.
std::wstring RunCommand(const std::filesystem::path& program);

}  // namespace pellorand::autostart
