#include "core/utils/shutdown.hpp"

#include <csignal>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

namespace pellorand {

namespace {

namespace asio = boost::asio;

// One thread for the process reads every arriving signal at once and hands it to the registrations
// that exist at that moment. (Were nothing reading, a signal would wait in Asio's pipe and be
// handed to whichever registration came next, firing it for a signal that preceded it.)
class ShutdownWatcher {
 public:
  ShutdownWatcher() {
    std::thread([this] { ioc_.run(); }).detach();
  }

  SignalPtr Register() {
    auto fired = std::make_shared<Signal>();
    auto set = std::make_unique<asio::signal_set>(ioc_, SIGTERM, SIGINT);
    set->async_wait([fired](const boost::system::error_code& ec, int) {
      if (!ec) fired->Raise();
    });
    std::lock_guard lock(mu_);
    sets_.push_back(std::move(set));
    return fired;
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::mutex mu_;
  // Never removed: dropping the last set would hand interrupt and terminate back to their default
  // action, ending the process.
  std::vector<std::unique_ptr<asio::signal_set>> sets_;
};

}  // namespace

SignalPtr MakeShutdownCh() {
  // Never destroyed: its thread runs until the process ends.
  static auto* watcher = new ShutdownWatcher;
  return watcher->Register();
}

}  // namespace pellorand
