#pragma once
// Where the program's own output goes. On Windows pellorand is a GUI program, so that a start from
// the Start menu, a shortcut or the session's start opens no console window, which people close as
// a window they do not need (and with it the local API). Started from a terminal it still writes
// there, and `--console` gives it a console of its own. Elsewhere the output is what the program
// was started with.
#include <string_view>

namespace pellorand::console {

inline constexpr std::string_view kOwnConsoleOption = "--console";

enum class Output {
  Given,     // the streams the program was started with: a terminal, a pipe, a file
  Terminal,  // Windows: the console of the program that started this one
  Own,       // Windows: a console opened for this program
  None,      // Windows: nowhere; the log files hold what there is to read
};

// Connects standard input, output and error as above. First thing in main, before anything is
// written: a GUI program has no streams until then.
Output Connect(bool own_console);

}  // namespace pellorand::console
