/*
 * Builds an HTTP/1.x reply and hands its bytes to out_ in one of two ways. Without a Flush, Write
 * gathers the body in memory and the end of the reply sends a head with its Content-Length, then
 * the body. The first Flush sends the head at once, and later writes follow as pieces, chunked
 * where the peer can read that. The first Write or Flush also fixes status and headers, so they
 * must be set before it. Finish and Delivered both end the reply, which takes effect once, and
 * Finish tells whether the connection may serve another request.
 */
#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "core/server/internal.hpp"
#include "core/utils/text.hpp"

namespace pellorand::server::detail {

namespace {

// HTTP gives 1xx, 204 and 304 replies no body; bytes sent after such a head would be read as the
// start of the next reply.
bool BodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

// Header values cannot carry line breaks: a value with one would let its writer add headers.
std::string CleanValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    // Replaced one for one, so "a\r\nb" becomes a, two spaces, b.
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

template <typename N>
void AppendNumber(std::string& out, N n) {
  // Room for any 64-bit number, at most 20 characters with its sign, so to_chars cannot run out of
  // space.
  char digits[24];
  const auto res = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, static_cast<std::size_t>(res.ptr - digits));
}

// Every reply carries the date: it changes once a second, so each thread works it out that often.
const std::string& CurrentHttpDate() {
  // No current time equals -1, so a thread's first call fills the cache. The returned reference is
  // to this thread's string, which a later call may rewrite.
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  const auto now = std::chrono::system_clock::now();
  const std::time_t second = std::chrono::system_clock::to_time_t(now);
  if (second != cached_second) {
    cached = HttpDate(now);
    cached_second = second;
  }
  return cached;
}

// A space, control character or colon would break the header line apart. SetHeader drops a header
// with such a name whole, whereas a bad value is only cleaned.
bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  return true;
}

}  // namespace

// An unlisted code still gets a text: 299 gives "status code 299".
std::string StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return fmt::format("status code {}", status);
  }
}

// Gives the date form HTTP uses, in GMT. The names come from fixed tables, so the locale cannot
// change them: the Unix epoch gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string HttpDate(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // Fills the caller's own tm, so threads do not share a static one.
  gmtime_r(&tt, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void HttpReply::SetStatus(int status) {
  // Only three-digit codes fit the status line; 99 or 1000 leaves the earlier status in place, as
  // does any call after the commit.
  if (!committed_ && status >= 100 && status <= 999) status_ = status;
}

void HttpReply::SetHeader(std::string_view name, std::string_view value) {
  if (committed_ || !ValidName(name)) return;
  headers_.Set(CanonicalHeaderKey(name), CleanValue(value));
}

void HttpReply::Write(std::string_view bytes) {
  if (finished_) return;
  // Even an empty write commits: status and headers can no longer change.
  committed_ = true;
  if (!streaming_) {
    body_ += bytes;
    return;
  }
  sendPiece(bytes);
}

void HttpReply::Flush() {
  if (finished_) return;
  committed_ = true;
  if (streaming_) return;
  streaming_ = true;
  const bool body = BodyAllowed(status_);
  // A peer speaking HTTP/1.0 cannot read chunks: its stream ends with the connection. A HEAD
  // reply carries no body at all, so it needs neither.
  chunked_ = body && !shape_.head_only && shape_.version >= 11;
  // Must come before the head is built, since head asks keepAlive, which reads this flag to
  // announce the close.
  if (body && !shape_.head_only && !chunked_) close_after_ = true;
  out_.Send(head(std::nullopt, chunked_));
  // What was written before the first Flush follows the head as the first piece.
  if (!body_.empty()) {
    sendPiece(body_);
    body_.clear();
  }
}

boost::asio::awaitable<bool> HttpReply::Drained(std::size_t kept) { return out_.Drained(kept); }

// Ends the reply before waiting, so that the head and body, or the last chunk, are already queued.
boost::asio::awaitable<bool> HttpReply::Delivered() {
  end();
  return out_.Drained(0);
}

bool HttpReply::Finish() {
  end();
  return keepAlive() && !out_.Broken();
}

void HttpReply::end() {
  if (finished_) return;
  finished_ = true;
  committed_ = true;
  if (!streaming_) {
    const bool body = BodyAllowed(status_);
    // A HEAD reply still announces the size: with 12 bytes written it says Content-Length: 12 and
    // sends none of them. A 204 gets no length at all.
    out_.Send(head(body ? std::optional<std::size_t>(body_.size()) : std::nullopt, false));
    // The body goes as a piece of its own, not copied behind the head: a whole answer may be large.
    if (body && !shape_.head_only && !body_.empty()) out_.Send(std::move(body_));
  } else if (chunked_) {
    // The zero-size chunk marks the end of a chunked body; without it the peer would go on waiting
    // for more.
    out_.Send("0\r\n\r\n");
  }
  // A fresh string, unlike clear, can give the buffer's memory back.
  body_ = std::string();
}

void HttpReply::sendPiece(std::string_view bytes) {
  // An empty piece must not go out: as a chunk its size would be 0, which ends the body early.
  if (bytes.empty() || shape_.head_only || !BodyAllowed(status_)) return;
  if (!chunked_) {
    out_.Send(std::string(bytes));
    return;
  }
  std::string piece;
  // The 20 spare bytes are at most 16 hex digits of size plus two line ends of 2 bytes each.
  piece.reserve(bytes.size() + 20);
  char size[16];
  // Chunk sizes are hexadecimal: 26 bytes are announced as 1a.
  const auto res = std::to_chars(size, size + sizeof size, bytes.size(), 16);
  piece.append(size, static_cast<std::size_t>(res.ptr - size));
  piece += "\r\n";
  piece += bytes;
  piece += "\r\n";
  out_.Send(std::move(piece));
}

// A route can ask for the close itself by setting the header Connection: close.
bool HttpReply::keepAlive() const {
  if (!shape_.keep_alive || close_after_) return false;
  if (EqualFold(headers_.Get("Connection"), "close")) return false;
  return !out_.Closing();
}

std::string HttpReply::head(std::optional<std::size_t> content_length, bool chunked) const {
  // A body with neither length nor chunks can end only with the connection, so keeping it open
  // needs one of them, or a status without a body.
  const bool keep = keepAlive() && (content_length.has_value() || chunked || !BodyAllowed(status_));
  std::string h;
  h.reserve(256);
  h += shape_.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  AppendNumber(h, status_);
  h += ' ';
  h += StatusText(status_);
  h += "\r\n";
  for (const auto& [name, value] : headers_) {
    // Framing and the connection's fate are the server's to say.
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Connection")) {
      continue;
    }
    h += name;
    h += ": ";
    h += value;
    h += "\r\n";
  }
  // HTTP/1.0 closes by default, so staying open must be said; HTTP/1.1 stays open by default, so
  // there only a value set by the route is passed on.
  if (!keep) {
    h += "Connection: close\r\n";
  } else if (shape_.version < 11) {
    h += "Connection: keep-alive\r\n";
  } else if (const auto* c = headers_.Find("Connection")) {
    h += "Connection: " + *c + "\r\n";
  }
  // A Date set by the route wins over the server's own.
  if (!headers_.Has("Date")) {
    h += "Date: ";
    h += CurrentHttpDate();
    h += "\r\n";
  }
  // Chunking and a length exclude each other, so at most one of the two headers is written.
  if (chunked) {
    h += "Transfer-Encoding: chunked\r\n";
  } else if (content_length) {
    h += "Content-Length: ";
    AppendNumber(h, *content_length);
    h += "\r\n";
  }
  h += "\r\n";
  return h;
}

}  // namespace pellorand::server::detail
