#pragma once
// Test support: one blocking HTTP/1.1 exchange over a real loopback socket, the reply as sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pellorand::testing {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;                            // chunked framing undone
  std::string raw_body;                        // as it came
};

inline int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    throw std::runtime_error("connect to port " + std::to_string(port) + " failed");
  }
  return fd;
}

inline std::string Dechunk(const std::string& in) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const auto nl = in.find("\r\n", pos);
    if (nl == std::string::npos) break;
    const std::size_t size = std::stoul(in.substr(pos, nl - pos), nullptr, 16);
    if (size == 0) break;
    out += in.substr(nl + 2, size);
    pos = nl + 2 + size + 2;
  }
  return out;
}

inline HttpReply ParseReply(const std::string& raw) {
  HttpReply r;
  const auto split = raw.find("\r\n\r\n");
  if (split == std::string::npos) throw std::runtime_error("no complete reply head in: " + raw);
  std::string head = raw.substr(0, split);
  r.raw_body = raw.substr(split + 4);
  std::size_t pos = head.find("\r\n");
  const std::string status_line = head.substr(0, pos);
  r.status = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
  while (pos != std::string::npos) {
    const auto next = head.find("\r\n", pos + 2);
    const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[name] = value;
    }
    pos = next;
  }
  r.body = r.headers["transfer-encoding"].find("chunked") != std::string::npos ? Dechunk(r.raw_body) : r.raw_body;
  return r;
}

// Sends one request with "Connection: close" and reads until the server closes.
inline HttpReply HttpCall(int port, const std::string& method, const std::string& path, const std::string& body = "",
                          const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  const int fd = ConnectLoopback(port);
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  (void)!write(fd, req.data(), req.size());
  std::string raw;
  char buf[8192];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return ParseReply(raw);
}

}  // namespace pellorand::testing
