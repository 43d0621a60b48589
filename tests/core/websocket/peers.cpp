/*
 * Gives the tests something to talk to and something to observe with: a logger that keeps parsed
 * entries, throwaway certificates, a server that sends exact bytes, a Beast server and a spawned
 * Node process. The raw peer serves one connection at a time on its own thread, while the Beast
 * server runs its sessions as coroutines on one io thread. Both listen on a loopback port chosen
 * by the system and share their records with the test thread under a mutex. Orders to a Beast
 * session are posted to the io thread and return before they take effect, so a test has to wait
 * for the outcome.
 */
#include "peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/serialize.hpp>

#include "core/utils/json.hpp"

// POSIX leaves it to the program to declare this variable. It is handed to posix_spawnp so that
// the child gets the environment of the test process.
extern char** environ;

namespace pellorand::websocket::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// ---------------------------------------------------------------------------------------------
// RecordingLogger

RecordingLogger::RecordingLogger()
    : Logger(logging::Level::Trace, logging::Format::Json, [this](logging::Level, std::string_view line) {
        // Runs on whichever thread logs, so the line is parsed first and only the append holds the
        // lock. Lines that are not JSON objects are dropped.
        auto v = json::Parse(line);
        std::lock_guard lock(mu_);
        if (v.ok() && v->is_object()) entries_.push_back(v->as_object());
      }) {}

// Returns copies, so the caller can inspect them while other threads go on logging. The message
// must match in full, and entries without a string "@message" are skipped.
std::vector<boost::json::object> RecordingLogger::Entries(std::string_view message) const {
  std::lock_guard lock(mu_);
  std::vector<boost::json::object> out;
  for (const auto& e : entries_) {
    const auto* m = e.if_contains("@message");
    if (m && m->is_string() && m->as_string() == message) out.push_back(e);
  }
  return out;
}

// Polls until at least count entries with this message exist, and returns false if the timeout
// passes first.
bool RecordingLogger::WaitFor(std::string_view message, std::size_t count, std::chrono::milliseconds timeout) const {
  return Eventually([&] { return Count(message) >= count; }, timeout);
}

std::string RecordingLogger::Dump() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& e : entries_) out += boost::json::serialize(e) + "\n";
  return out;
}

// ---------------------------------------------------------------------------------------------
// Certificates

namespace {

// Runs the command through the shell with its output discarded, so the exit status is all that
// remains: true means it was zero.
bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Makes a key and a signing request, then has the test authority sign it. The names and usage come
// from the extension file given at the signing step. The second command runs only if the first
// succeeded.
bool makeLeaf(const TestPki& p, const std::string& name, const std::string& cert, const std::string& key) {
  const std::string csr = p.dir + "/" + name + ".csr";
  const std::string ext = p.dir + "/" + name + ".ext";
  // The stream is a temporary that closes at the end of this statement, so the file is complete on
  // disk before openssl reads it.
  std::ofstream(ext) << "subjectAltName=DNS:" << name << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  return run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + key + " -out " + csr +
             " -subj /CN=" + name) &&
         run("openssl x509 -req -in " + csr + " -CA " + p.ca + " -CAkey " + p.dir + "/ca.key -CAcreateserial -out " +
             cert + " -days 2 -extfile " + ext);
}

// An empty ca in the result is the sign of failure that tests check. The authority has to be made
// first because both leaf certificates are signed with its key.
TestPki makePki() {
  TestPki p;
  std::string tmpl = (std::filesystem::temp_directory_path() / "pellorand-ws-pki-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so tmpl holds the real directory name afterwards.
  if (!mkdtemp(tmpl.data())) return p;
  p.dir = tmpl;
  p.ca = p.dir + "/ca.pem";
  p.localhost_cert = p.dir + "/localhost.pem";
  p.localhost_key = p.dir + "/localhost.key";
  p.other_cert = p.dir + "/other.pem";
  p.other_key = p.dir + "/other.key";
  const bool ok = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + p.dir +
                      "/ca.key -out " + p.ca +
                      " -days 2 -subj '/CN=pellorand test CA' -addext basicConstraints=critical,CA:TRUE"
                      " -addext keyUsage=critical,keyCertSign,cRLSign") &&
                  makeLeaf(p, "localhost", p.localhost_cert, p.localhost_key) &&
                  makeLeaf(p, "gateway.test", p.other_cert, p.other_key);
  // Only ca is cleared; dir stays set so that the directory is still removed at exit.
  if (!ok) p.ca.clear();
  return p;
}

}  // namespace

// The certificates are made on the first call and shared by later ones. The static holder deletes
// the directory when the process exits, using the error_code overload so that a failed removal
// does not throw from a destructor.
const TestPki& Pki() {
  static const struct Holder {
    TestPki pki = makePki();
    ~Holder() {
      std::error_code ec;
      if (!pki.dir.empty()) std::filesystem::remove_all(pki.dir, ec);
    }
  } holder;
  return holder.pki;
}

// ---------------------------------------------------------------------------------------------
// Frames

namespace {

// Writes the length in the shortest of the three forms of RFC 6455, high byte first. A length of 5
// is the single byte 5; 300 becomes 126, 0x01, 0x2C; 65536 and above become 127 and eight bytes.
// mask_bit is 0x80 or 0 and shares the first byte with the length.
void appendLength(std::string& f, std::uint8_t mask_bit, std::uint64_t len) {
  if (len < 126) {
    f.push_back(static_cast<char>(mask_bit | len));
  } else if (len < 65536) {
    f.push_back(static_cast<char>(mask_bit | 126));
    f.push_back(static_cast<char>(len >> 8));
    f.push_back(static_cast<char>(len & 0xff));
  } else {
    f.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((len >> shift) & 0xff));
  }
}

// Returns the complete frames at the start of bytes and stops at the first one that is cut short.
// It keeps no state: callers pass everything received so far, and a partial frame appears once the
// rest has arrived.
std::vector<ClientFrame> parseFrames(const std::string& bytes) {
  std::vector<ClientFrame> frames;
  std::size_t pos = 0;
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  while (pos + 2 <= bytes.size()) {
    ClientFrame f;
    f.fin = byte(pos) & 0x80;
    f.opcode = byte(pos) & 0x0f;
    f.masked = byte(pos + 1) & 0x80;
    std::uint64_t len = byte(pos + 1) & 0x7f;
    std::size_t p = pos + 2;
    // The values 126 and 127 are markers, not lengths: the real length follows in 2 or 8 bytes.
    const int ext = len == 126 ? 2 : len == 127 ? 8 : 0;
    if (p + ext > bytes.size()) break;
    if (ext) {
      len = 0;
      for (int i = 0; i < ext; ++i) len = (len << 8) | byte(p + i);
      p += ext;
    }
    // An unmasked frame keeps the zero key, and XOR with zero leaves its payload unchanged, so one
    // loop below serves both kinds.
    std::uint8_t key[4] = {0, 0, 0, 0};
    if (f.masked) {
      if (p + 4 > bytes.size()) break;
      for (int i = 0; i < 4; ++i) key[i] = byte(p + i);
      p += 4;
    }
    if (p + len > bytes.size()) break;
    f.payload = bytes.substr(p, len);
    for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
    frames.push_back(std::move(f));
    pos = p + len;
  }
  return frames;
}

// Computes the Sec-WebSocket-Accept value: the client's key joined with the fixed GUID of RFC
// 6455, hashed with SHA-1 and encoded in base64.
std::string acceptKey(const std::string& key) {
  const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), digest, &n, EVP_sha1(), nullptr);
  // EVP_EncodeBlock also writes a terminating zero, hence the extra byte. For the 20 bytes of
  // SHA-1 this is 4 * 7 + 1 = 29; the call returns 28, and the resize cuts the zero off.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(n));
  out.resize(len);
  return out;
}

// Searches a lowercase copy because header names ignore case, but cuts the value from the original
// because a base64 key does not. Both strings have the same length, so positions carry over. A
// missing header gives an empty string.
std::string headerValue(const std::string& request, std::string name) {
  std::string lower = request;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return {};
  // Skips the two bytes of the line break, the name and the colon.
  auto start = at + 3 + name.size();
  const auto end = request.find("\r\n", start);
  while (start < end && request[start] == ' ') ++start;
  return request.substr(start, end - start);
}

// send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a write to a closed connection into an error return instead of a SIGPIPE, which would end
// the test process by default.
bool sendAll(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const auto n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// The first byte is written as given, so tests can build frames that the protocol forbids. A mask
// is sent high byte first: 0x01020304 turns "hi" (68 69) into 69 6B. A mask of zero still sets the
// mask bit, since its presence decides and not its value.
std::string Frame(std::uint8_t first_byte, const std::string& payload, std::optional<std::uint32_t> mask) {
  std::string f(1, static_cast<char>(first_byte));
  appendLength(f, mask ? 0x80 : 0, payload.size());
  std::string body = payload;
  if (mask) {
    const std::uint8_t key[4] = {static_cast<std::uint8_t>(*mask >> 24), static_cast<std::uint8_t>(*mask >> 16),
                                 static_cast<std::uint8_t>(*mask >> 8), static_cast<std::uint8_t>(*mask)};
    for (auto k : key) f.push_back(static_cast<char>(k));
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(body[i] ^ key[i % 4]);
  }
  return f + body;
}

// Writes only the header, so a test can announce a length without having to send that much.
std::string FrameHeader(std::uint8_t first_byte, std::uint64_t length) {
  std::string f(1, static_cast<char>(first_byte));
  appendLength(f, 0, length);
  return f;
}

// ---------------------------------------------------------------------------------------------
// RawPeer

RawPeer::RawPeer(std::function<std::string(int)> script, std::chrono::milliseconds hold, bool deaf)
    : script_(std::move(script)), hold_(hold), deaf_(deaf) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The zeroed address leaves the port at 0, which asks the system for a free one; getsockname
  // below reads back which it chose.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because run uses the listening socket from its first step.
  thread_ = std::thread([this] { run(); });
}

// The thread sees stop_ after at most one short poll. The listening socket is closed after the
// join, so run never polls a descriptor that is already closed.
RawPeer::~RawPeer() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::string RawPeer::Url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/raw"; }

int RawPeer::Accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

// Parses everything recorded for the connection on each call. An index that has sent nothing yet
// gives an empty list, so tests can poll this.
std::vector<ClientFrame> RawPeer::FramesFrom(int index) const {
  std::lock_guard lock(mu_);
  auto it = client_bytes_.find(index);
  return it == client_bytes_.end() ? std::vector<ClientFrame>{} : parseFrames(it->second);
}

std::string RawPeer::RequestOf(int index) const {
  std::lock_guard lock(mu_);
  auto it = requests_.find(index);
  return it == requests_.end() ? std::string() : it->second;
}

// Serves one connection to its end before accepting the next; later clients wait in the listen
// queue. The 20 ms poll timeout lets the loop notice stop_ when nobody connects.
void RawPeer::run() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int index;
    {
      std::lock_guard lock(mu_);
      // Connections are numbered from 0 in the order they are accepted. The script gets the same
      // number, so it can answer a reconnect differently from the first dial.
      index = accepted_++;
    }
    serve(fd, index);
    ::close(fd);
  }
}

// Reads the upgrade request, answers it, sends the scripted bytes and then records what the client
// sends. It returns when the client ends the connection, a close frame arrives, the hold time runs
// out or the peer is stopped; run then closes the socket.
void RawPeer::serve(int fd, int index) {
  std::string request;
  char buf[4096];
  const auto handshake_deadline = std::chrono::steady_clock::now() + 5s;
  while (request.find("\r\n\r\n") == std::string::npos) {
    if (stop_ || std::chrono::steady_clock::now() >= handshake_deadline) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    request.append(buf, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard lock(mu_);
    requests_[index] = request;
  }
  const std::string response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " +
                               acceptKey(headerValue(request, "Sec-WebSocket-Key")) + "\r\n\r\n";
  // The response and the script go out as one block, so the first frames can reach the client in
  // the same read as the handshake response.
  if (!sendAll(fd, response + script_(index))) return;

  // The hold time counts from the end of the handshake, not from the accept.
  const auto deadline = std::chrono::steady_clock::now() + hold_;
  std::string received;
  while (!stop_ && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    received.append(buf, static_cast<std::size_t>(n));
    {
      std::lock_guard lock(mu_);
      // Stores the whole stream so far and not just the new piece, since a frame may be split over
      // several reads.
      client_bytes_[index] = received;
    }
    // A deaf peer still records what arrives but does not react to a close frame, so the client
    // gets neither an answer nor an early end of the connection.
    if (deaf_) continue;
    const auto frames = parseFrames(received);
    if (std::any_of(frames.begin(), frames.end(), [](const ClientFrame& f) { return f.opcode == 8; })) break;
  }
}

// ---------------------------------------------------------------------------------------------
// BeastServer

struct SessionBase {
  virtual ~SessionBase() = default;
  // Plain and TLS sessions have different stream types; this interface lets both sit in one
  // vector. Its calls must come from the io thread.
  virtual void send(bool text, std::string payload) = 0;
  virtual void close(std::uint16_t code, std::string reason) = 0;
  virtual void drop() = 0;
};

// conns and server_name are shared with the test thread under mu, while sessions and their queues
// belong to the io thread and need no lock. A connection has the same index in conns and sessions.
struct BeastServer::Impl {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  bool echo = false;
  std::optional<ssl::context> tls;
  std::thread thread;
  mutable std::mutex mu;
  std::vector<Conn> conns;
  std::string server_name;
  std::vector<std::shared_ptr<SessionBase>> sessions;  // io thread only

  template <typename Next>
  struct Session : SessionBase, std::enable_shared_from_this<Session<Next>> {
    // The arguments build the stream's next layer in place: a socket for plain TCP, a socket and
    // the TLS context for TLS.
    template <typename... Args>
    Session(Impl* impl, std::size_t index, Args&&... args)
        : impl(impl), index(index), ws(std::forward<Args>(args)...) {}

    asio::awaitable<void> run() {
      // Keeps the session alive until this coroutine ends, even after the server has cleared its
      // list of sessions.
      auto self = this->shared_from_this();
      error_code ec;
      // Only a TLS session has this step. A client that rejects the certificate makes the
      // handshake fail, and the connection is then marked as ended without a request having been
      // read.
      if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
        co_await ws.next_layer().async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          finish();
          co_return;
        }
      }
      beast::flat_buffer buffer;
      http::request<http::string_body> req;
      // The upgrade request is read here and passed to async_accept later, so that its header and
      // target can be recorded first.
      co_await http::async_read(ws.next_layer(), buffer, req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        finish();
        co_return;
      }
      {
        std::lock_guard lock(impl->mu);
        impl->conns[index].client_id = std::string(req["X-Client-Id"]);
        impl->conns[index].target = std::string(req.target());
      }
      // Beast calls this from within a read and answers the ping itself; here the payload is only
      // recorded. The stream owns the callback, so it captures a plain this: a shared pointer
      // would keep the session alive through itself.
      ws.control_callback([this](bws::frame_type kind, beast::string_view payload) {
        if (kind != bws::frame_type::ping) return;
        std::lock_guard lock(impl->mu);
        impl->conns[index].pings.emplace_back(payload.data(), payload.size());
      });
      co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        finish();
        co_return;
      }
      // Messages and a close asked for during the handshake have been held back until now; the two
      // calls below release them.
      accepted = true;
      startWriting();
      startClosing();
      for (;;) {
        beast::flat_buffer message;
        co_await ws.async_read(message, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        // The kind belongs to the message just read, so it is taken before the next read starts.
        const bool text = ws.got_text();
        std::string payload = beast::buffers_to_string(message.data());
        {
          std::lock_guard lock(impl->mu);
          impl->conns[index].messages.push_back({text, payload});
        }
        if (impl->echo) send(text, std::move(payload));
      }
      finish();
    }

    // Reached after a failed handshake as well as after a served connection, so ended alone does
    // not say that messages were exchanged.
    void finish() {
      std::lock_guard lock(impl->mu);
      impl->conns[index].ended = true;
    }

    void send(bool text, std::string payload) override {
      out.emplace_back(text, std::move(payload));
      startWriting();
    }

    // One writer at a time, and none before the opening handshake is complete.
    void startWriting() {
      if (!accepted || writing || out.empty()) return;
      // Set before the coroutine is spawned, so that another send in the meantime only queues its
      // message. Beast allows one write at a time on a stream.
      writing = true;
      asio::co_spawn(impl->io, write(this->shared_from_this()), asio::detached);
    }

    // The self parameter keeps the session alive while a write is pending.
    asio::awaitable<void> write(std::shared_ptr<Session> self) {
      while (!out.empty()) {
        // The message is moved into locals and removed first, because send may add to the queue
        // during the write and the buffer must stay valid until the write ends.
        auto [text, payload] = std::move(out.front());
        out.pop_front();
        ws.text(text);
        error_code ec;
        co_await ws.async_write(asio::buffer(payload), asio::redirect_error(asio::use_awaitable, ec));
      }
      // There is no suspension between finding the queue empty and clearing the flag, so a message
      // cannot be queued in between and left without a writer.
      writing = false;
    }

    void close(std::uint16_t code, std::string reason) override {
      bws::close_reason why;
      why.code = code;
      why.reason = reason;
      pending_close = why;
      startClosing();
    }

    void startClosing() {
      // Before the handshake is complete the request stays in pending_close, and run calls this
      // again once the stream is accepted.
      if (!accepted || !pending_close) return;
      asio::co_spawn(
          impl->io,
          [self = this->shared_from_this(), why = *pending_close]() -> asio::awaitable<void> {
            error_code ec;
            co_await self->ws.async_close(why, asio::redirect_error(asio::use_awaitable, ec));
          },
          asio::detached);
      // The coroutine has its own copy of the reason, so the request can be cleared here; a second
      // call then does not start the close again.
      pending_close.reset();
    }

    // Closes the TCP connection without a close frame. A pending read then fails, and run goes on
    // to finish.
    void drop() override { beast::get_lowest_layer(ws).close(); }

    Impl* impl;
    std::size_t index;
    bws::stream<Next> ws;
    std::deque<std::pair<bool, std::string>> out;
    bool accepted = false;
    bool writing = false;
    std::optional<bws::close_reason> pending_close;
  };

  // Runs until the destructor closes the acceptor, which makes the pending accept fail.
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      std::size_t index;
      {
        std::lock_guard lock(mu);
        conns.emplace_back();
        // The session is added below without a suspension in between, so it lands at this same
        // index in sessions.
        index = conns.size() - 1;
      }
      if (tls) {
        auto s = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(this, index, std::move(socket), *tls);
        sessions.push_back(s);
        asio::co_spawn(io, s->run(), asio::detached);
      } else {
        auto s = std::make_shared<Session<beast::tcp_stream>>(this, index, std::move(socket));
        sessions.push_back(s);
        asio::co_spawn(io, s->run(), asio::detached);
      }
    }
  }

  // Records the host name the client asked for during the TLS handshake, or an empty string if it
  // sent none. Returning OK lets the handshake go on with the configured certificate in both
  // cases.
  static int onServerName(SSL* ssl, int*, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::lock_guard lock(self->mu);
    self->server_name = name ? name : "";
    return SSL_TLSEXT_ERR_OK;
  }

  template <typename F>
  void onIo(F f) {
    // Posted work runs later on the io thread, in turn with the session coroutines, which is why
    // their state needs no lock.
    asio::post(io, std::move(f));
  }
};

BeastServer::BeastServer(bool echo, std::optional<Tls> tls) : impl_(std::make_unique<Impl>()) {
  impl_->echo = echo;
  if (tls) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(tls->cert);
    impl_->tls->use_private_key_file(tls->key, ssl::context::pem);
    SSL_CTX_set_tlsext_servername_callback(impl_->tls->native_handle(), &Impl::onServerName);
    SSL_CTX_set_tlsext_servername_arg(impl_->tls->native_handle(), impl_.get());
  }
  // Port 0 asks the system for a free port, which Port() reads back from the acceptor.
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Spawned before the thread starts, because run() returns at once when the io context has no
  // work.
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

// The io context is not stopped but runs dry: closing the acceptor ends the accept loop, and
// dropping the connections makes their pending operations fail. The join returns once the
// coroutines have finished.
BeastServer::~BeastServer() {
  impl_->onIo([impl = impl_.get()] {
    impl->acceptor.close();
    for (auto& s : impl->sessions) s->drop();
    impl->sessions.clear();
  });
  impl_->thread.join();
}

std::uint16_t BeastServer::Port() const { return impl_->acceptor.local_endpoint().port(); }

std::string BeastServer::Url(const std::string& host) const {
  return std::string(impl_->tls ? "wss" : "ws") + "://" + host + ":" + std::to_string(Port()) + "/gateway";
}

std::size_t BeastServer::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

// Returns a copy, or an empty record for an index that does not exist yet, so tests can poll it
// before the client has connected.
BeastServer::Conn BeastServer::Snapshot(std::size_t index) const {
  std::lock_guard lock(impl_->mu);
  return index < impl_->conns.size() ? impl_->conns[index] : Conn{};
}

std::string BeastServer::ServerName() const {
  std::lock_guard lock(impl_->mu);
  return impl_->server_name;
}

// The session is looked up on the io thread when the task runs. An index without a session is
// ignored silently, so wait until Connections() covers it. A message sent before the handshake is
// complete stays queued.
void BeastServer::Send(std::size_t index, bool text, std::string payload) {
  impl_->onIo([impl = impl_.get(), index, text, payload = std::move(payload)]() mutable {
    if (index < impl->sessions.size()) impl->sessions[index]->send(text, std::move(payload));
  });
}

void BeastServer::CloseConn(std::size_t index, std::uint16_t code, std::string reason) {
  impl_->onIo([impl = impl_.get(), index, code, reason = std::move(reason)]() mutable {
    if (index < impl->sessions.size()) impl->sessions[index]->close(code, std::move(reason));
  });
}

void BeastServer::DropConn(std::size_t index) {
  impl_->onIo([impl = impl_.get(), index] {
    if (index < impl->sessions.size()) impl->sessions[index]->drop();
  });
}

// ---------------------------------------------------------------------------------------------
// NodePeer

NodePeer::NodePeer() {
  const std::string script = std::string(PELLORAND_SOURCE_DIR) + "/tests/node/ws-peer.mjs";
  int in[2], out[2];
  // O_CLOEXEC keeps the test's own pipe ends out of the child. The copies that dup2 makes on
  // descriptors 0 and 1 do not carry the flag, so those stay open there.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    start_error_ = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // posix_spawnp takes an argv of writable char pointers, so the arguments live in local strings
  // rather than literals.
  std::string arg0 = "node";
  std::string arg1 = script;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  const int rc = ::posix_spawnp(&pid_, "node", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // Stored before the result is checked, so that the destructor closes both ends when the start
  // fails too.
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  if (rc != 0) {
    pid_ = -1;
    start_error_ = "cannot start node";
    return;
  }
  // The peer reports its port as the first line of its output. The loop ends at the line break,
  // after 20 seconds, or when the child closes its output.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{stdout_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[256];
    const auto n = ::read(stdout_fd_, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  const int port = std::atoi(line.c_str());
  // atoi gives 0 for text that is not a number, so an error message or no output at all fails this
  // check. The range is tested before the value is narrowed to 16 bits.
  if (port <= 0 || port > 65535) {
    start_error_ = "node peer printed no port: " + line;
    return;
  }
  port_ = static_cast<std::uint16_t>(port);
}

NodePeer::~NodePeer() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  // The guard matters beyond a failed start: kill and waitpid give -1 a special meaning, which for
  // kill is every process it may signal.
  if (pid_ > 0) {
    // Closing its standard input ends it; the signal is for a peer that hangs.
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs and its pid once it has exited,
    // which also reaps it. It is polled for up to five seconds before the kill.
    if (!Eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 5s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

std::string NodePeer::Url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/node"; }

}  // namespace pellorand::websocket::testing
