/*
 * Runs a program with its standard output and error joined in one pipe, and gathers what it prints
 * so that a test can wait for a line or look at everything. Reading happens only when the test
 * asks: WaitFor, Output and Stop go through Pump, which moves waiting bytes into one growing
 * string. Stopping signals the child, reaps it and collects its last output, and the destructor
 * does the same. Simulator builds on this and learns its ports from the line the simulator prints.
 */
#pragma once
// Test support: runs a real peer (the gateway simulator, the program) as a child process and stops it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace pellorand::testing {

class ChildProcess {
 public:
  ChildProcess(const std::string& path, const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(out[1], STDERR_FILENO);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(path.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      // Reached only when execv fails; _exit skips the exit handlers and stdio buffers copied from
      // the parent.
      _exit(127);
    }
    // While the parent held a write end, the pipe would never report end of file.
    close(out[1]);
    fd_ = out[0];
    // Pump reads until nothing is left; on a blocking pipe its last read would hang.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads output until `pattern` matches (returns the match) or the time runs out (throws).
  std::smatch WaitFor(const std::string& pattern, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const std::regex re(pattern);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The match points into matched_, which stays put while output_ grows.
      matched_ = output_;
      std::smatch m;
      if (std::regex_search(matched_, m, re)) return m;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("no output matching " + pattern + " in:\n" + output_);
      Pump(left);
    }
  }

  // Everything the child printed so far.
  const std::string& Output() {
    Pump(std::chrono::milliseconds(0));
    return output_;
  }

  // Does nothing once the child is reaped, so an explicit Stop before the destructor is fine.
  // Waits without a time limit for the child to exit.
  void Stop(int sig = SIGTERM) {
    if (pid_ <= 0) return;
    kill(pid_, sig);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    Pump(std::chrono::milliseconds(0));
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  // Waits up to `wait` for the first bytes, then takes all there are; end of file and an empty
  // pipe both end the loop.
  void Pump(std::chrono::milliseconds wait) {
    if (fd_ < 0) return;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      output_.append(buf, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string output_;
  // Overwritten by each WaitFor, so a returned match holds only until the next call.
  std::string matched_;
};

// The gateway simulator on free loopback ports.
struct Simulator {
  explicit Simulator(std::vector<std::string> extra = {}, int ws_port = 0) {
    // Port 0 lets the system choose, so the real ports are known only from the printed line.
    std::vector<std::string> args{"--port", std::to_string(ws_port), "--http-port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    proc = std::make_unique<ChildProcess>(std::string(PELLORAND_BINARY_DIR) + "/tools/gateway-sim", args);
    auto m = proc->WaitFor(R"(gateway-sim listening ws=(\d+) http=(\d+))");
    ws_port_ = std::stoi(m[1]);
    http_port = std::stoi(m[2]);
  }
  std::string Address() const { return "ws://127.0.0.1:" + std::to_string(ws_port_) + "/"; }
  int WsPort() const { return ws_port_; }

  std::unique_ptr<ChildProcess> proc;
  int ws_port_ = 0;
  int http_port = 0;
};

}  // namespace pellorand::testing
