#pragma once
// One program per person. The first start holds a lock in the user's own folder and answers, on a
// loopback port of its own, a later start's request to show itself (raise its window, open its
// page again); the later start asks, says what happened and ends. The request carries a secret
// that only the user can read (a record beside the lock), so no other local user and no web page
// can make the program do anything through it.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "core/logging/logger.hpp"
#include "core/utils/error.hpp"

namespace pellorand::instance {

struct Settings {
  // The user's own folder (UserFolder()), where the lock and its record live.
  std::string folder;
  // What makes two starts the same program: programs told to use different local API ports run
  // side by side (tests, a second account).
  std::string key = "default";
  // How long a later start waits for the running program to answer: it may still be starting.
  std::chrono::milliseconds wait{15'000};
  // One try at asking; the running program answers at once.
  std::chrono::milliseconds ask_timeout{3'000};
};

namespace detail {
class FileLock;
}

// The first start's hold on being the one program, for as long as it lives.
class Holder {
 public:
  explicit Holder(Settings settings, std::unique_ptr<detail::FileLock> lock);
  ~Holder();  // stops answering, removes the record and lets go of the lock
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // Starts answering later starts: each request runs `show` (on a thread of the listener; it must
  // not block) and hands its text back, e.g. "it opened its page in your browser again".
  Error Serve(std::shared_ptr<logging::Logger> logger, std::function<std::string()> show);

 private:
  struct Listener;
  Settings settings_;
  std::unique_ptr<detail::FileLock> lock_;
  std::unique_ptr<Listener> listener_;
};

// What a later start got: the running program's answer to "show yourself".
struct Handover {
  std::string answer;
};

using Claimed = std::variant<std::unique_ptr<Holder>, Handover>;

// The lock for the first start; for a later one, the running program's answer. Fails when the
// folder cannot be used, or when the running program does not answer within settings.wait.
Result<Claimed> Claim(const Settings& settings);

namespace detail {

// The lock file at path, taken without waiting; nullptr while another process holds it. Released
// by the process's end whatever way it ends.
Result<std::unique_ptr<FileLock>> TryLock(const std::string& path);

class FileLock {
 public:
  virtual ~FileLock() = default;
};

}  // namespace detail

}  // namespace pellorand::instance
