#pragma once
// One established WebSocket connection (RFC 6455) to a gateway, over plain TCP or TLS, and the
// dial that makes it. Every operation of a connection runs on the connection's own strand;
// writes from any thread go through its one outbound queue.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/logging/logger.hpp"
#include "core/utils/error.hpp"
#include "core/utils/signal.hpp"

namespace pellorand::websocket {

// The role of the local end.
enum class Side { Server, Client };
// "server" or "client", as written in log lines.
std::string_view SideName(Side side);

enum class Opcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

struct Message {
  Opcode opcode = Opcode::Binary;
  std::string payload;
};

// Extra header lines of the opening handshake, one (name, value) pair per line.
using Header = std::vector<std::pair<std::string, std::string>>;

struct TLSConfig {
  // PEM file of the only trusted authorities (tests use a throwaway one); empty means the
  // system's trust store. The certificate is always verified against the address's host name.
  std::string CAFile;
};

struct DialSettings {
  Header header;
  TLSConfig tls;
  // TCP connect, TLS handshake and opening handshake together: a host that accepts but never
  // answers must not hold the dialler forever.
  std::chrono::nanoseconds dial_timeout = std::chrono::seconds(30);
  // A longer message is a protocol error, so that a peer cannot make us buffer without bound.
  std::size_t max_message_size = std::size_t{32} << 20;
  // After the peer's close frame or a protocol error the peer gets this long to finish the
  // closing handshake before the socket is dropped.
  std::chrono::nanoseconds close_timeout = std::chrono::seconds(5);
};

// The text of the error for any use of a connection after Close.
inline constexpr std::string_view kUseOfClosedConnection = "use of closed network connection";

class WSConnection : public std::enable_shared_from_this<WSConnection> {
 public:
  // Sees each ping and pong frame as it is read, before the answering pong goes out.
  using ControlObserver = std::function<void(Opcode opcode, std::string_view payload)>;

  virtual ~WSConnection() = default;
  WSConnection(const WSConnection&) = delete;
  WSConnection& operator=(const WSConnection&) = delete;

  Side GetSide() const { return side_; }
  // The peer's host and port, taken once when the connection was made.
  const std::string& RemoteAddr() const { return remote_addr_; }
  // The connection's strand: reading must happen on it.
  const boost::asio::any_io_executor& Executor() const { return strand_; }

  // The next message, on the connection's strand, one reader at a time. A fragmented message is
  // returned whole. Pings and pongs go to the observer as they arrive, and pings are answered with
  // pongs carrying the same payload. The peer's close frame comes back as a Close message (payload:
  // code and reason as sent) once the closing handshake is over.
  virtual boost::asio::awaitable<Result<Message>> ReadMessage() = 0;
  // Set before the first read.
  virtual void SetControlObserver(ControlObserver observer) = 0;

  // From any thread: queues the payload as one final frame of that opcode (text, binary, ping or
  // pong) and returns at once. After Close it fails with kUseOfClosedConnection.
  virtual Error Send(Opcode opcode, std::string payload) = 0;
  // Like Send, and waits until the frame is written; returns the write's error.
  virtual boost::asio::awaitable<Error> WriteMessage(Opcode opcode, std::string payload) = 0;

  // From any thread, any number of times: drops the network connection without a close frame;
  // pending and later operations fail. Only the first call does anything.
  Error Close();
  bool IsClosed() const { return closed_.load(); }
  // Raised by the first Close.
  Signal& Closed() { return closed_signal_; }

 protected:
  WSConnection(boost::asio::any_io_executor strand, Side side) : strand_(std::move(strand)), side_(side) {}
  // Runs on the strand after the first Close.
  virtual void closeNetwork() = 0;
  void setRemoteAddr(std::string addr) { remote_addr_ = std::move(addr); }

 private:
  boost::asio::any_io_executor strand_;
  Side side_;
  std::string remote_addr_;
  std::atomic<bool> closed_{false};
  Signal closed_signal_;
};

// Dials a ws or wss URL on a new strand of `ex`: TCP, TLS with SNI and certificate verification
// for wss, then the opening handshake with the extra header lines (no subprotocol, no extension).
// Raising any of `abort` ends a dial in progress.
boost::asio::awaitable<Result<std::shared_ptr<WSConnection>>> Dial(boost::asio::any_io_executor ex,
                                                                   std::string url, DialSettings settings,
                                                                   std::shared_ptr<logging::Logger> logger,
                                                                   std::vector<SignalPtr> abort = {});

}  // namespace pellorand::websocket
