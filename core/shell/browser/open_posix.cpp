#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/shell/browser/browser.hpp"
#include "core/shell/browser/page.hpp"
#include "core/utils/env.hpp"
#include "core/utils/user_folder.hpp"

extern char** environ;

namespace pellorand::shell::browser {
namespace {

// Runs the program of argv (looked up in PATH) and waits for its end. It starts in a process group
// of its own with the usual signal handling, so that a Ctrl-C meant for this program does not
// also close the browser it started. `quiet`: its output goes nowhere (browsers chatter).
Error Run(const std::vector<std::string>& argv, bool quiet) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Errorf("start {}: {}", argv[0], std::strerror(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Errorf("wait for {}: {}", argv[0], std::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return Errorf("{} ended with status {}", argv[0], WEXITSTATUS(status));
  return Errorf("{} ended by signal {}", argv[0], WTERMSIG(status));
}

}  // namespace

namespace detail {

Error OpenAddress(const std::string& url, const std::string& command, const std::string& private_folder,
                  std::uint16_t port) {
  // The person's own command line: the address is its last argument, quoted by the shell.
  if (!command.empty()) return Run({"/bin/sh", "-c", command + " \"$1\"", "pellorand-browser", url}, false);
  std::string target = url;
  if (!private_folder.empty()) {
    target = InFolder(private_folder, RedirectFileName(port));
    if (auto err = WritePrivateFile(target, RedirectPage(url))) return err;
  }
  return Run({"xdg-open", target}, true);
}

}  // namespace detail

bool DesktopSession() { return env::Text("DISPLAY") || env::Text("WAYLAND_DISPLAY"); }

}  // namespace pellorand::shell::browser
