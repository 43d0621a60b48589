#pragma once
// The user's own folder for the program's private files (the single-instance lock and its record,
// the file that opens the page in a browser). Other local users must never read these: they hold
// secrets that let their reader act as the person at this computer.
#include <string>
#include <string_view>

#include "core/utils/error.hpp"

namespace pellorand {

// Made when missing, readable by the user alone. Linux: $XDG_RUNTIME_DIR/pellorand, else
// $XDG_STATE_HOME/pellorand, else ~/.local/state/pellorand (mode 0700, owned by the user; a folder
// that others may enter is closed, one of another owner refused). Windows:
// %LOCALAPPDATA%\pellorand, which only its user and the system may open.
Result<std::string> UserFolder();

// Makes `folder` (and its parents) when missing and keeps it to the user alone, for files that
// outlive the session (the data folder). Posix: a folder of another owner, or no folder, is
// refused; one that others may enter is closed (mode 0700) and the answer is true, so the caller
// can say so. Windows: made only; under %LOCALAPPDATA% it is the user's already.
Result<bool> MakePrivateFolder(const std::string& folder);

// The file `name` inside `folder`, joined with the system's separator.
std::string InFolder(std::string_view folder, std::string_view name);

// Replaces the file at path with bytes, readable and writable by the user alone (mode 0600); a
// reader never sees it half written.
Error WritePrivateFile(const std::string& path, std::string_view bytes);

// Removes the file when it is there, reporting nothing: what it held is of no use to anyone later.
void RemovePrivateFile(const std::string& path);

}  // namespace pellorand
