#pragma once
// Test support: a plain blocking HTTP/1.1 client over a loopback socket. It shows the bytes exactly
// as they travel (framing, chunks), can do what a client library would not (half-close, reset,
// send a broken request) and never hangs a test for long.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pellorand::testing {

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::vector<std::string> chunks;  // the chunk payloads of a chunked reply
  bool chunked = false;

  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
};

class Client {
 public:
  // With connect false the socket is made but not connected: Connect does that later, needing no
  // new descriptor (for tests that run the process out of them).
  explicit Client(std::uint16_t port, int timeout_seconds = 10, bool connect = true) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{timeout_seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect) Connect();
  }
  bool Connect() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    return connected_;
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return connected_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Leaves with a reset rather than an orderly close.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }

  bool Send(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  // A request with a body; extra header lines end with "\r\n".
  bool Request(const std::string& method, const std::string& target, const std::string& body = "",
               const std::string& extra = "") {
    std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra;
    if (!body.empty() || method == "POST" || method == "PUT") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r += "\r\n" + body;
    return Send(r);
  }

  // Reads the head of the next reply; nullopt when the connection ends first.
  std::optional<Reply> ReadHead() {
    const auto end = ReadUntil("\r\n\r\n");
    if (!end) return std::nullopt;
    const std::string head = buf_.substr(0, *end);
    buf_.erase(0, *end + 4);
    Reply r;
    const auto line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    r.status = std::stoi(status_line.substr(9, 3));
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      auto next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      const std::string line = head.substr(pos, next - pos);
      const auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[name] = value;
      pos = next + 2;
    }
    r.chunked = r.Header("transfer-encoding") == "chunked";
    return r;
  }

  // The next chunk's payload; nullopt at the last chunk or when the connection ends.
  std::optional<std::string> ReadChunk() {
    const auto end = ReadUntil("\r\n");
    if (!end) return std::nullopt;
    const std::size_t size = std::stoul(buf_.substr(0, *end), nullptr, 16);
    buf_.erase(0, *end + 2);
    if (!Fill(size + 2)) return std::nullopt;
    std::string payload = buf_.substr(0, size);
    buf_.erase(0, size + 2);
    if (size == 0) return std::nullopt;
    return payload;
  }

  // A whole reply: by Content-Length, by chunks, or up to the end of the connection.
  std::optional<Reply> Read(bool head_request = false) {
    auto r = ReadHead();
    if (!r) return r;
    if (head_request || r->status == 204 || r->status == 304 || r->status < 200) return r;
    if (r->chunked) {
      while (auto c = ReadChunk()) {
        r->chunks.push_back(*c);
        r->body += *c;
      }
    } else if (auto cl = r->Header("content-length"); !cl.empty()) {
      const std::size_t n = std::stoul(cl);
      if (!Fill(n)) return std::nullopt;
      r->body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else {
      while (ReadMore()) {
      }
      r->body = buf_;
      buf_.clear();
    }
    return r;
  }

  // True when the peer closed the connection (nothing more arrives); false when bytes arrive or
  // the client's time limit passes first.
  bool PeerClosed() {
    if (!buf_.empty()) return false;
    char tmp[16384];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n > 0) buf_.append(tmp, static_cast<std::size_t>(n));
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  bool ReadMore() {
    char tmp[16384];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  bool Fill(std::size_t n) {
    while (buf_.size() < n) {
      if (!ReadMore()) return false;
    }
    return true;
  }
  std::optional<std::size_t> ReadUntil(const std::string& delim) {
    for (;;) {
      if (auto p = buf_.find(delim); p != std::string::npos) return p;
      if (!ReadMore()) return std::nullopt;
    }
  }

  std::uint16_t port_ = 0;
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// One request with "Connection: close" and its whole reply (status 0 when none came).
inline Reply HttpCall(int port, const std::string& method, const std::string& path, const std::string& body = "",
                      const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  Client c(static_cast<std::uint16_t>(port));
  std::string extra = "Connection: close\r\n";
  for (const auto& [k, v] : headers) extra += k + ": " + v + "\r\n";
  if (!c.Request(method, path, body, extra)) return {};
  return c.Read().value_or(Reply{});
}

}  // namespace pellorand::testing
