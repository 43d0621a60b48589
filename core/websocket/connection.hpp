#pragma once
// One WebSocket connection (RFC 6455) to a gateway, over plain TCP or TLS: the dial, the reads, one
// outbound queue and the keep-alive pings, all on the strand the connection was made on (its
// owner's). And the back-off between dials of an owner that keeps a connection up.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/logging/logger.hpp"
#include "core/utils/error.hpp"

namespace pellorand::websocket {

// The failures of a connection that its owner decides on, and their texts.
enum class Errc {
  connection_closed = 1,     // a read after the peer's close frame
  use_of_closed_connection,  // any use of a connection after Close
};
inline constexpr std::string_view kConnectionClosed = "connection closed";
inline constexpr std::string_view kUseOfClosedConnection = "use of closed network connection";
std::error_code make_error_code(Errc e) noexcept;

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
  // Keeps an idle gateway connection (and the middleboxes on its way) from being dropped; zero
  // sends none. A missing pong never ends a connection: a dead peer shows up as a read error.
  std::chrono::nanoseconds ping_interval = std::chrono::seconds(30);
};

// The 8-byte payload of the counter-th ping: the counter as unsigned LEB128, zero-padded.
std::string PingPayload(std::uint64_t counter);

class Connection {
 public:
  virtual ~Connection() = default;

  // TCP, TLS with SNI and certificate and host-name verification for wss, then the opening
  // handshake with the extra header lines (no subprotocol, no extension), within the dial timeout.
  // Close ends it early ("dial <url>: canceled").
  virtual boost::asio::awaitable<Error> Open() = 0;
  // The next data message, text or binary (a fragmented one whole). Pings are answered meanwhile.
  // After the peer's close frame (logged at info "connection closed" with its code and reason) it
  // fails with Errc::connection_closed; after Close with Errc::use_of_closed_connection.
  virtual boost::asio::awaitable<Result<std::string>> Read() = 0;
  // Queues one binary message and returns at once; frames never interleave.
  virtual Error Send(std::string payload) = 0;
  // Drops the network connection without a close frame; pending and later operations fail.
  virtual void Close() = 0;
  // The peer's host and port, once the connection is open.
  virtual const std::string& RemoteAddr() const = 0;
};

// A connection to a ws or wss URL whose operations run on `strand`, not yet open; fails for an
// address that cannot be dialled or header lines that would corrupt the handshake.
Result<std::shared_ptr<Connection>> NewConnection(boost::asio::any_io_executor strand, std::string_view url,
                                                  DialSettings settings, std::shared_ptr<logging::Logger> logger);

// Growth of the wait before retry number n; any other value waits InitialInterval.
enum BackoffStrategy : int {
  BackoffFixed = 0,        // InitialInterval
  BackoffExponential = 1,  // InitialInterval * 2^(n-1)
  BackoffLinear = 2,       // InitialInterval * n
};

struct ReconnectConfig {
  // Whether a failed dial is retried.
  bool Enable = true;
  // The back-off unit.
  std::chrono::nanoseconds InitialInterval = std::chrono::seconds(1);
  // Upper bound of any wait, however many dials have failed.
  std::chrono::nanoseconds MaxInterval = std::chrono::seconds(60);
  // Consecutive failed dials that are retried; the next failure ends the dialling. 0 or less: no limit.
  int MaxRetries = 0;
  // The growth rule of the waits.
  websocket::BackoffStrategy BackoffStrategy = BackoffExponential;
  // Shifts each wait at random by up to a quarter either way, so that clients do not redial in step.
  bool Jitter = true;
};

// The wait before the next dial after `reconnect_count` (>= 1) consecutive failures; `uniform`
// gives numbers in [0, 1). Saturates instead of overflowing.
std::chrono::nanoseconds calculateBackoffInterval(const ReconnectConfig& cfg, int reconnect_count,
                                                  const std::function<double()>& uniform);

}  // namespace pellorand::websocket

template <>
struct std::is_error_code_enum<pellorand::websocket::Errc> : std::true_type {};
