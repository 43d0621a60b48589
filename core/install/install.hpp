#pragma once
// An installed program (the Debian package, the Windows installer, `cmake --install`) keeps its
// logs and request history in the user's own data folder: started from a menu or a shortcut, its
// working folder may be one it cannot write. The packages mark an installation with a file beside
// the program. A program without the marker (a build tree), or one given --log.path, works in the
// folder it was started from, as it always has.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/utils/error.hpp"

namespace pellorand::install {

// The file the packages install beside the program.
inline constexpr const char* kMarkerFile = "pellorand.installed";
// The event of the user's session through which the Windows installer asks a running program to stop.
inline constexpr const char* kStopRequestName = "Local\\pellorand-stop";

// The folder of the running program, links resolved.
Result<std::filesystem::path> ProgramFolder();

// %LOCALAPPDATA%\pellorand on Windows; $XDG_DATA_HOME/pellorand (an absolute value only), else
// ~/.local/share/pellorand, elsewhere. Not made here.
Result<std::filesystem::path> UserDataFolder();

// Where exported files go: the user's Downloads folder (Windows: the known folder, usually
// %USERPROFILE%\Downloads; elsewhere $XDG_DOWNLOAD_DIR when absolute, else ~/Downloads). Not made here.
Result<std::filesystem::path> DownloadsFolder();

// For a program with the marker in program_folder and no --log.path in args: makes `data` (with
// its parents) the working folder, after making the relative values of the options that name files
// absolute against the folder it was started in. Returns whether it moved; fails with
// "data folder PATH: reason", having changed nothing.
Result<bool> EnterDataFolder(std::vector<std::string>& args, const std::filesystem::path& program_folder,
                             const std::filesystem::path& data);
// The same for this process, in the user's data folder. Looked at first thing, before any file opens.
Result<bool> EnterDataFolder(std::vector<std::string>& args);

// On Windows: runs stop once, on a thread of its own, when another program sets the named event
// of this user's session (the installer, before it replaces or removes the program's files). The
// event exists as long as a program listens, which tells the installer that one runs. Elsewhere
// nothing: a package manager replaces a running program's files without stopping it.
void OnStopRequest(std::function<void()> stop, const char* name = kStopRequestName);

}  // namespace pellorand::install
