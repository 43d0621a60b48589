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

  ShutdownRequests Register() {
    ShutdownRequests requests{std::make_shared<Signal>(), std::make_shared<Signal>()};
    auto set = std::make_unique<asio::signal_set>(ioc_, SIGTERM, SIGINT);
    asio::signal_set* raw = set.get();
    raw->async_wait([requests, raw](const boost::system::error_code& ec, int) {
      if (ec) return;
      requests.first->Raise();
      raw->async_wait([again = requests.again](const boost::system::error_code& ec2, int) {
        if (!ec2) again->Raise();
      });
    });
    std::lock_guard lock(mu_);
    sets_.push_back(std::move(set));
    return requests;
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

ShutdownRequests MakeShutdownRequests() {
  // Never destroyed: its thread runs until the process ends.
  static auto* watcher = new ShutdownWatcher;
  return watcher->Register();
}

SignalPtr MakeShutdownCh() { return MakeShutdownRequests().first; }

}  // namespace pellorand
