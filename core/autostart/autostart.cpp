#include "core/autostart/autostart.hpp"

namespace pellorand::autostart {

namespace {

// A desktop entry's Exec quotes an argument with characters it would read otherwise.
std::string ExecWord(const std::string& text) {
  if (text.find_first_of(" \t\n\"'\\><~|&;$*?#()`=%") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string DesktopEntry(const std::filesystem::path& program) {
  // In a desktop file's string values a backslash escapes, so one in a path is doubled; the Exec
  // quoting's own backslashes are doubled the same way.
  std::string exec;
  for (char c : ExecWord(program.string()) + " " + kArgument) {
    if (c == '\\') exec += '\\';
    exec += c;
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=pellorand\n"
         "Comment=Starts pellorand's local API with your session\n"
         "Comment[zh_CN]=登录时启动 pellorand 的本地 API\n"
         "Exec=" + exec + "\n"
         "TryExec=" + program.string() + "\n"
         "Icon=pellorand\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::wstring RunCommand(const std::filesystem::path& program) {
  std::wstring arg;
  for (const char* c = kArgument; *c; ++c) arg += static_cast<wchar_t>(*c);
  return L"\"" + program.wstring() + L"\" " + arg;
}

}  // namespace pellorand::autostart
