#pragma once
// Real peers for the WebSocket tests: a Beast server (plain or TLS), a hand-written raw-socket
// server that sends exactly the bytes a test gives it, the npm `ws` server run by node, a logger
// that keeps its entries, and a throwaway certificate authority.
#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>

#include "core/logging/logger.hpp"
#include "tests/support/eventually.hpp"

namespace pellorand::websocket::testing {

using namespace std::chrono_literals;

using pellorand::testing::Eventually;

// Things that happened, in order, from any thread.
class Events {
 public:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> Get() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool WaitSize(std::size_t n, std::chrono::milliseconds timeout = 10s) const {
    return Eventually([&] { return Get().size() >= n; }, timeout);
  }
  bool WaitFor(const std::string& e, std::chrono::milliseconds timeout = 10s) const {
    return Eventually([&] { auto v = Get(); return std::find(v.begin(), v.end(), e) != v.end(); }, timeout);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// Runs a coroutine on ex and hands back its result.
template <typename T>
std::future<T> Start(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> a) {
  return boost::asio::co_spawn(ex, std::move(a), boost::asio::use_future);
}

// A logger that keeps every entry as its JSON object ("@level", "@message" and the pairs).
class RecordingLogger : public logging::Logger {
 public:
  RecordingLogger();
  std::vector<boost::json::object> Entries(std::string_view message) const;
  std::size_t Count(std::string_view message) const { return Entries(message).size(); }
  bool WaitFor(std::string_view message, std::size_t count = 1, std::chrono::milliseconds timeout = 10s) const;
  // Every entry, one per line, for failure messages.
  std::string Dump() const;

 private:
  mutable std::mutex mu_;
  std::vector<boost::json::object> entries_;
};

// Files of a throwaway CA and two server certificates it signed: one for "localhost", one for
// "gateway.test". Made with the openssl command once per process.
struct TestPki {
  std::string dir;
  std::string ca;
  std::string localhost_cert, localhost_key;
  std::string other_cert, other_key;
};
const TestPki& Pki();

// One frame as a server sends it (unmasked unless mask is given).
std::string Frame(std::uint8_t first_byte, const std::string& payload, std::optional<std::uint32_t> mask = {});
// A frame header that announces `length` payload bytes, without the payload.
std::string FrameHeader(std::uint8_t first_byte, std::uint64_t length);

struct ClientFrame {
  std::uint8_t opcode;
  bool fin;
  bool masked;
  std::string payload;  // unmasked
};

// A WebSocket server on 127.0.0.1 that answers each opening handshake and then sends, in the
// same write, the bytes that `script(index)` returns for that connection (index from 0). It then
// reads the client's frames until the client's close frame, end of stream or `hold`, and closes.
// A deaf peer reads on past the client's close frame: it neither answers it nor hangs up.
class RawPeer {
 public:
  explicit RawPeer(std::function<std::string(int index)> script, std::chrono::milliseconds hold = 10s,
                   bool deaf = false);
  ~RawPeer();
  std::uint16_t Port() const { return port_; }
  std::string Url() const;
  int Accepted() const;
  // What the client sent on connection `index` after the handshake, as frames.
  std::vector<ClientFrame> FramesFrom(int index) const;
  std::string RequestOf(int index) const;

 private:
  void run();
  void serve(int fd, int index);

  std::function<std::string(int)> script_;
  std::chrono::milliseconds hold_;
  bool deaf_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  int accepted_ = 0;
  std::map<int, std::string> requests_;
  std::map<int, std::string> client_bytes_;
  std::thread thread_;
};

// A Beast WebSocket server on 127.0.0.1, plain or TLS, on a thread of its own. It records what
// each connection received and can echo data messages back.
class BeastServer {
 public:
  struct Tls {
    std::string cert;
    std::string key;
  };
  struct Received {
    bool text;
    std::string payload;
  };
  struct Conn {
    std::string client_id;  // the X-Client-Id header
    std::string target;
    std::vector<Received> messages;
    std::vector<std::string> pings;
    bool ended = false;
  };

  explicit BeastServer(bool echo = false, std::optional<Tls> tls = {});
  ~BeastServer();
  std::uint16_t Port() const;
  std::string Url(const std::string& host = "127.0.0.1") const;
  std::size_t Connections() const;
  Conn Snapshot(std::size_t index) const;
  // The SNI name of the last TLS handshake.
  std::string ServerName() const;
  void Send(std::size_t index, bool text, std::string payload);
  void CloseConn(std::size_t index, std::uint16_t code, std::string reason);
  void DropConn(std::size_t index);  // TCP close without a close frame

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The npm `ws` server (tests/node/ws-peer.mjs) run by node for the test's lifetime.
class NodePeer {
 public:
  NodePeer();
  ~NodePeer();
  bool Started() const { return port_ != 0; }
  const std::string& StartError() const { return start_error_; }
  std::string Url() const;

 private:
  int pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string start_error_;
};

}  // namespace pellorand::websocket::testing
