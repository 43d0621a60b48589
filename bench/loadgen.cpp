// loadgen: drives a local HTTP/1.1 service over keep-alive connections and reports latency
// percentiles, requests per second and, for server-sent event streams, the time to the first event
// and the gaps between events; with --cpu, also the CPU time that given processes spent per answer
// and per event over the measured interval. One epoll thread: on a two-core machine a second load
// thread would only take time away from the server it measures. Plain POSIX so that it compiles in
// a second.
#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// A reply head larger than this is not from a server speaking HTTP to us.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// A request still unanswered after this long counts as an error, so a stalled server cannot hang a run.
constexpr std::int64_t kRequestTimeoutNs = 30'000'000'000;
// After a duration run, requests still out get this long to finish before their connections are
// closed: a client that hangs up mid-request is a scenario of its own, not the end of this one.
constexpr std::int64_t kDrainTimeoutNs = 15'000'000'000;
// How often the loop wakes without traffic to check the clock and the request timeout.
constexpr int kTickMs = 20;
// Read size: large enough that a 200 KB answer takes a handful of reads.
constexpr std::size_t kReadBytes = 256 * 1024;
// --time-listen polls connect this often; well under the figure it measures.
constexpr std::int64_t kListenPollNs = 100'000;
// --time-listen gives up on a program that has not listened after this long.
constexpr std::int64_t kListenTimeoutNs = 10'000'000'000;
// A program that ignores SIGTERM this long after --time-listen measured it is killed.
constexpr std::int64_t kExitGraceNs = 5'000'000'000;

// Reads the monotonic clock, so setting the system time during a run cannot stretch or shrink a
// measured interval. The value has meaning only against other NowNs values. The callers use 0 as
// "not set" for several of these times.
std::int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool IEquals(std::string_view a, std::string_view b) {
  // Unequal lengths are settled first, so the loop may index both views with one counter.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for a negative value, which a plain char above
    // 0x7F can be.
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

// A plain substring test, not a match of comma-separated tokens, so "gzip, chunked" contains
// "chunked". Adding the needle's size on the left, instead of subtracting it on the right, keeps
// the unsigned arithmetic from wrapping when the needle is longer than the text.
bool IContains(std::string_view hay, std::string_view needle) {
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (IEquals(hay.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

// Returns a view into the caller's characters, valid only as long as they are. A trailing '\r'
// goes too, because the chunk lines are collected up to '\n' and still carry it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// One HTTP/1.1 response, fed in whatever pieces the socket gives. Undoes chunked encoding and,
// for text/event-stream bodies, counts events: a line starting with "data:".
class ResponseParser {
 public:
  // Head leads to Done, Length, ChunkSize or UntilClose. A chunked body circles through ChunkSize,
  // ChunkData and ChunkEnd until a size of zero leads to Trailer and then Done. Nothing leads out
  // of Done or Error while feeding, so the next response needs a new parser.
  enum class State { Head, Length, ChunkSize, ChunkData, ChunkEnd, Trailer, UntilClose, Done, Error };

  // Consumes bytes of this response; returns how many. Fewer than given means the response
  // ended (Done) or broke (Error) before the end of the data.
  std::size_t Feed(const char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n && state_ != State::Done && state_ != State::Error) {
      switch (state_) {
        // FeedHead reports how much of the piece belonged to the head. The loop then hands the
        // rest of the same piece to whatever state the head chose.
        case State::Head: i += FeedHead(p + i, n - i); break;
        case State::Length:
        case State::ChunkData:
        case State::UntilClose: {
          std::size_t take = n - i;
          // Takes no more than the body or chunk still lacks, so bytes behind it go to the next
          // state, or stay unconsumed for the caller to notice when the response is Done.
          if (state_ != State::UntilClose) take = std::min<std::size_t>(take, remaining_);
          Body(p + i, take);
          i += take;
          if (state_ == State::UntilClose) break;
          remaining_ -= take;
          // remaining_ is above zero on entry to both counted states, so a pass always takes at
          // least one byte and the zero that ends the state is reached here.
          if (remaining_ == 0) state_ = state_ == State::Length ? State::Done : State::ChunkEnd;
          break;
        }
        case State::ChunkSize:
        case State::ChunkEnd:
        case State::Trailer: {
          const char c = p[i++];
          if (c != '\n') {
            // The three line states share line_, which survives between calls, so a size line cut
            // in the middle by the socket is simply continued. The limit stops a line without an
            // end from growing for ever.
            line_ += c;
            if (line_.size() > kMaxHeadBytes) state_ = State::Error;
            break;
          }
          // `line` looks into line_, so line_ may be cleared only after the branches below have
          // used it.
          const std::string_view line = Trim(line_);
          if (state_ == State::ChunkEnd) {
            // Chunk data must be followed by a bare line end. Anything else means the announced
            // size and the data disagree, and the framing is lost.
            state_ = line.empty() ? State::ChunkSize : State::Error;
          } else if (state_ == State::Trailer) {
            // Trailer fields are read and dropped; the empty line after them ends the response.
            if (line.empty()) state_ = State::Done;
          } else {
            ChunkSizeLine(line);
          }
          line_.clear();
          break;
        }
        default: break;
      }
    }
    return i;
  }

  // The peer closed the connection: the end of a body without length, anything else is an error.
  void Eof() { state_ = state_ == State::UntilClose ? State::Done : State::Error; }

  State state() const { return state_; }
  bool done() const { return state_ == State::Done; }
  bool failed() const { return state_ == State::Error; }
  int status() const { return status_; }
  bool keep_alive() const { return keep_alive_; }
  std::size_t body_bytes() const { return body_bytes_; }
  std::size_t events() const { return events_; }

 private:
  std::size_t FeedHead(const char* p, std::size_t n) {
    const std::size_t before = head_.size();
    head_.append(p, n);
    // The blank line may be split between two pieces, so the search steps back up to three bytes
    // into what was there before. If head_ ended in "\r\n\r" and this piece starts with "\n", a
    // search from the new bytes alone would miss it.
    const auto end = head_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
    if (end == std::string::npos) {
      if (head_.size() > kMaxHeadBytes) state_ = State::Error;
      return n;
    }
    ParseHead(std::string_view(head_).substr(0, end));
    // Counts only this piece's share of the head. With 40 bytes from earlier and the blank line
    // starting at 38, the result is 38 + 4 - 40 = 2, and the bytes after those two are body.
    return end + 4 - before;
  }

  // Gets the head without its closing blank line, so the last header has no line end after it and
  // `eol` becomes npos there, which ends the loop. Sets the status, whether the connection may be
  // reused, and the state that fits the way the body is delimited.
  void ParseHead(std::string_view head) {
    auto eol = head.find("\r\n");
    const std::string_view status_line = head.substr(0, eol);
    // "HTTP/1.1 200 OK"
    if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.")) {
      state_ = State::Error;
      return;
    }
    // Character 7 is the minor version. HTTP/1.0 closes after an answer unless a Connection header
    // says otherwise; HTTP/1.1 does the reverse.
    const bool http10 = status_line[7] == '0';
    status_ = std::atoi(std::string(status_line.substr(9, 3)).c_str());
    keep_alive_ = !http10;
    bool chunked = false;
    // -1 stands for "no such header", which must stay distinct from a length of 0: the one can
    // mean a body up to the close, the other no body at all.
    long long length = -1;
    while (eol != std::string_view::npos) {
      const auto start = eol + 2;
      eol = head.find("\r\n", start);
      const std::string_view line = head.substr(start, eol == std::string_view::npos ? eol : eol - start);
      const auto colon = line.find(':');
      // Skipping is fine at this point because `eol` has already moved on to the end of this line.
      if (colon == std::string_view::npos) continue;
      const std::string_view name = Trim(line.substr(0, colon)), value = Trim(line.substr(colon + 1));
      if (IEquals(name, "content-length")) length = std::atoll(std::string(value).c_str());
      if (IEquals(name, "transfer-encoding")) chunked = IContains(value, "chunked");
      if (IEquals(name, "content-type")) events_body_ = IContains(value, "text/event-stream");
      if (IEquals(name, "connection")) {
        if (IContains(value, "close")) keep_alive_ = false;
        if (IContains(value, "keep-alive")) keep_alive_ = true;
      }
    }
    // These statuses have no body whatever their headers say. Waiting for one would leave the
    // request hanging until it timed out.
    const bool bodiless = status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200);
    if (bodiless || length == 0) {
      state_ = State::Done;
    } else if (chunked) {
      // Chunked is tested before a positive length because in HTTP Transfer-Encoding takes
      // precedence over Content-Length.
      state_ = State::ChunkSize;
    } else if (length > 0) {
      state_ = State::Length;
      remaining_ = static_cast<std::size_t>(length);
    } else {
      state_ = State::UntilClose;
      // The close is the sole end mark of such a body, so the connection cannot carry another
      // request even if a header promised keep-alive.
      keep_alive_ = false;
    }
  }

  // Drops a chunk extension and reads the rest as hexadecimal: "1a;ext=1" becomes "1a", which is 1
  // * 16 + 10 = 26. An empty line or a character that is no hex digit is an error.
  void ChunkSizeLine(std::string_view line) {
    line = line.substr(0, line.find(';'));
    if (line.empty()) {
      state_ = State::Error;
      return;
    }
    std::size_t size = 0;
    for (const char c : line) {
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      // Above SIZE_MAX >> 4 the multiplication by 16 would push bits out at the top. Below it the
      // product ends in four zero bits, so adding a digit of at most 15 cannot overflow either.
      if (d < 0 || size > (SIZE_MAX >> 4)) {
        state_ = State::Error;
        return;
      }
      size = size * 16 + static_cast<std::size_t>(d);
    }
    remaining_ = size;
    state_ = size == 0 ? State::Trailer : State::ChunkData;
  }

  // Sees decoded body bytes only, never chunk sizes. match_ carries over between calls: "da" at
  // the end of one piece leaves it at 2, and "ta:" at the start of the next takes it to 5 and
  // counts the event.
  void Body(const char* p, std::size_t n) {
    body_bytes_ += n;
    if (!events_body_) return;
    static constexpr std::string_view kData = "data:";
    for (std::size_t i = 0; i < n; ++i) {
      const char c = p[i];
      if (c == '\n') {
        match_ = 0;
      } else if (match_ >= 0) {
        if (c == kData[static_cast<std::size_t>(match_)]) {
          if (++match_ == static_cast<int>(kData.size())) {
            ++events_;
            // After a hit or a mismatch the rest of the line is ignored, so a second "data:"
            // inside the same line, such as one within a JSON string, adds nothing.
            match_ = -1;
          }
        } else {
          match_ = -1;
        }
      }
    }
  }

  State state_ = State::Head;
  // Also holds whatever followed the head in the piece that completed it. Those bytes are not used
  // from here; Feed passes them on from the caller's buffer.
  std::string head_;
  std::string line_;
  // Bytes still to come of the whole body in Length, or of the current chunk in ChunkData.
  std::size_t remaining_ = 0;
  int status_ = 0;
  bool keep_alive_ = true;
  bool events_body_ = false;
  int match_ = 0;  // characters of "data:" matched at the start of the line; -1: not an event line
  std::size_t body_bytes_ = 0;
  std::size_t events_ = 0;
};

// Processes whose CPU time is measured together under one name (nginx's workers, say).
struct CpuGroup {
  std::string name;
  std::vector<pid_t> pids;
};

// utime + stime of a process, all its threads, in clock ticks; -1 when it cannot be read (gone).
long long CpuTicks(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (!f) return -1;
  char buf[4096];
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // The command name (field 2) is in parentheses and may hold spaces and parentheses of its own.
  const char* p = std::strrchr(buf, ')');
  if (!p || p[1] != ' ') return -1;
  // Skips ") " so that p stands on field 3, the first one that can be found by counting spaces.
  p += 2;
  // Passes eleven spaces, taking `field` from 3 to 14, and the loop's ++p then steps past the last
  // of them. That leaves p on field 14, utime, with stime right behind it.
  for (int field = 3; field < 14; ++p) {
    if (*p == '\0') return -1;
    if (*p == ' ') ++field;
  }
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(p, "%llu %llu", &utime, &stime) != 2) return -1;
  return static_cast<long long>(utime + stime);
}

// "relay=12,34" -> {relay, {12, 34}}; false when malformed.
bool ParseCpuGroup(std::string_view arg, CpuGroup& g) {
  // An empty name and an empty list are both refused here. On a false return `g` may already hold
  // a name and some pids, so the caller has to throw it away.
  const auto eq = arg.find('=');
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == arg.size()) return false;
  g.name = std::string(arg.substr(0, eq));
  for (std::string_view rest = arg.substr(eq + 1); !rest.empty();) {
    const auto comma = rest.find(',');
    // strtol needs a terminated string, which a view into the middle of the argument is not. With
    // no comma left, the item is all of the rest.
    const std::string item(rest.substr(0, comma));
    char* end = nullptr;
    const long pid = std::strtol(item.c_str(), &end, 10);
    // The number must fill the whole item: "12x" stops at 'x' and is refused, and so is the empty
    // item in "1,,2". Zero and negative numbers do not name a single process.
    if (item.empty() || *end != '\0' || pid <= 0) return false;
    g.pids.push_back(static_cast<pid_t>(pid));
    if (comma == std::string_view::npos) return true;
    rest = rest.substr(comma + 1);
    // A comma with nothing after it, as in "relay=1,", would otherwise end the loop and pass as
    // valid.
    if (rest.empty()) return false;
  }
  return true;
}

// Filled by main, which checks only the port and the number of connections. Runner keeps a
// reference to it, so it must outlive the run and stay unchanged meanwhile.
struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string path = "/v1/chat/completions";
  int connections = 1;
  long long requests = 0;  // measured requests; 0: run for `duration`
  double duration = 10;
  double warmup = 1;
  std::string body;
  // Complete "Name: value" lines without a line end; Runner adds that.
  std::vector<std::string> headers;
  std::string label = "run";
  std::vector<CpuGroup> cpu;
  // Seconds over which the connections send their first requests; 0: all at once.
  double ramp = 0;
  // Run with "start" once the warm-up's requests are all answered, and with "end" after the last
  // measured answer, while the connections stay open: a profiler's counters then hold the measured
  // requests alone.
  std::string pause_cmd;
};

// In microseconds, although the samples it is made from are nanoseconds.
struct Summary {
  double p50 = 0, p99 = 0, p999 = 0, max = 0, mean = 0;
};

// Sorts the caller's samples in place, so the order in which they arrived is lost. Without samples
// all figures are 0, which is why the JSON side tests for emptiness itself.
Summary Summarise(std::vector<std::int64_t>& ns) {
  Summary s;
  if (ns.empty()) return s;
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) {
    // Takes the nearest sample instead of interpolating. With 10 samples p99 is 0.99 * 9 + 0.5 =
    // 9.41, so index 9, the maximum: high percentiles need many samples before they differ from
    // it.
    const auto i = static_cast<std::size_t>(q * static_cast<double>(ns.size() - 1) + 0.5);
    return static_cast<double>(ns[std::min(i, ns.size() - 1)]) / 1000.0;
  };
  double sum = 0;
  for (const auto v : ns) sum += static_cast<double>(v);
  s.p50 = at(0.50);
  s.p99 = at(0.99);
  s.p999 = at(0.999);
  s.max = static_cast<double>(ns.back()) / 1000.0;
  s.mean = sum / static_cast<double>(ns.size()) / 1000.0;
  return s;
}

std::string JsonSummary(std::vector<std::int64_t>& ns) {
  // null lets a reader of the JSON tell "nothing was measured" from a real figure of zero.
  if (ns.empty()) return "null";
  const Summary s = Summarise(ns);
  char buf[256];
  std::snprintf(buf, sizeof buf, "{\"n\":%zu,\"p50\":%.1f,\"p99\":%.1f,\"p999\":%.1f,\"max\":%.1f,\"mean\":%.1f}",
                ns.size(), s.p50, s.p99, s.p999, s.max, s.mean);
  return buf;
}

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    // Control characters are dropped, not escaped, which keeps the report on one line. The cast
    // keeps the bytes of UTF-8 text, which are negative where char is signed and would otherwise
    // be dropped too.
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  return out + "\"";
}

// Pads the user message with words up to exactly `size` bytes of JSON, so bodies compare by size.
std::string MakeBody(std::size_t size, bool stream, const std::string& model) {
  const std::string head = "{\"model\":\"" + model + "\",\"stream\":" + (stream ? "true" : "false") +
                           ",\"messages\":[{\"role\":\"user\",\"content\":\"";
  const std::string tail = "\"}]}";
  static constexpr std::string_view kWords[] = {"lorem", "ipsum", "dolor", "sit", "amet", "consectetur", "adipiscing", "elit"};
  std::string text;
  // What is left for the text once the fixed JSON is paid for. With model "echo" and streaming on,
  // that JSON takes 68 + 4 = 72 bytes, so 200 leaves 128. A size too small for it gives one
  // character and a body larger than asked; at least one is needed for text.back() below.
  const std::size_t want = size > head.size() + tail.size() ? size - head.size() - tail.size() : 1;
  for (std::size_t w = 0; text.size() < want; ++w) {
    if (!text.empty()) text += ' ';
    text += kWords[w % std::size(kWords)];
  }
  // The loop stops once there is enough text and usually overshoots, so the last word is cut. If
  // the cut falls right behind a space, that space becomes a letter, which leaves the length as it
  // was.
  text.resize(want);
  if (text.back() == ' ') text.back() = 'x';
  return head + text + tail;
}

// One keep-alive connection with at most one request out. Its position in Runner's conns_ is what
// epoll hands back, so it has to stay where it is for the whole run.
struct Conn {
  // -1 when there is no connection. After a failed reconnect it stays so, and Start passes this
  // connection over from then on.
  int fd = -1;
  // Tells the loop what to do when the socket is ready: send the rest of the request, or read the
  // answer.
  bool writing = false;
  std::size_t written = 0;
  std::int64_t start = 0;       // when the request's first byte went out; 0: idle
  // When the latest event of the current request came; 0 until the first one, which is how OnEvent
  // tells time to first event from a gap.
  std::int64_t last_event = 0;
  std::int64_t first_due = 0;   // when the first request goes out under --ramp; 0: sent
  ResponseParser parser;
};

// The measured interval as the clock saw it, with what was answered and spent inside it. Answers
// and events count by arrival, whenever their request started, so that streams longer than the
// warm-up count as fully as the CPU time they cost.
struct Window {
  // Goes from open to closed once per run; `closed` keeps the loop from opening it a second time.
  bool open = false, closed = false;
  std::int64_t from = 0, to = 0;
  long long answers = 0, events = 0;
  std::vector<long long> start_ticks, end_ticks;  // per group; -1: a process was gone
};

// Each connection runs its own circle: Start sends a request through Write, Read feeds the answer
// to the parser, and Complete or Fail books the result and calls Start again. The next request
// therefore waits for the previous answer, and a slower server receives fewer of them. It all
// happens on one thread, so nothing is locked, and anything that blocks holds up all connections.
class Runner {
 public:
  explicit Runner(const Options& o) : o_(o) {
    std::string req = "POST " + o.path + " HTTP/1.1\r\nHost: " + o.host + ":" + std::to_string(o.port) +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(o.body.size()) + "\r\n";
    for (const auto& h : o.headers) req += h + "\r\n";
    // Head and body are built once and sent unchanged each time, so sending costs no formatting
    // and a position in this string is all that Write has to remember.
    request_ = req + "\r\n" + o.body;
    addr_.sin_family = AF_INET;
    addr_.sin_port = htons(static_cast<std::uint16_t>(o.port));
    // Takes a numeric IPv4 address; host names are not looked up.
    inet_pton(AF_INET, o.host.c_str(), &addr_.sin_addr);
  }

  // Returns 0 for a run that reached its end, even when requests in it failed, since those are in
  // the report. It returns 1 when a first connection or the pause command fails, and then prints
  // no report.
  int Run() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    // Sized once and never again: Open and Watch work out a connection's number from its address
    // in this vector.
    conns_.resize(static_cast<std::size_t>(o_.connections));
    const std::int64_t begin = NowNs();
    const std::int64_t warm_end = begin + static_cast<std::int64_t>(o_.warmup * 1e9);
    if (o_.pause_cmd.empty()) {
      BeginMeasuring(warm_end);
    } else {
      // With a pause command the start of measuring is not known yet. Until it is, the largest
      // time keeps Measured false, the window shut and Start free of limits.
      measure_from_ = stop_at_ = INT64_MAX;
    }
    for (std::size_t i = 0; i < conns_.size(); ++i) {
      auto& c = conns_[i];
      if (!Open(c)) {
        std::fprintf(stderr, "loadgen: cannot connect to %s:%d: %s\n", o_.host.c_str(), o_.port, std::strerror(errno));
        return 1;
      }
      // Spreads the starts evenly from the beginning: 4 connections over 2 s are due at 0, 0.5, 1
      // and 1.5 s.
      c.first_due = begin + static_cast<std::int64_t>(o_.ramp * 1e9 * static_cast<double>(i) /
                                                      static_cast<double>(conns_.size()));
      if (c.first_due <= begin) {
        // Must be cleared before Start, which refuses a connection whose first request is still
        // due.
        c.first_due = 0;
        Start(c, begin);
      }
    }
    // Room for one event per connection, so a single wait can report them all.
    std::vector<epoll_event> evs(conns_.size());
    // One buffer serves all connections because the parser has used up a read before the next one
    // happens.
    std::vector<char> buf(kReadBytes);
    std::int64_t now = begin;
    bool paused = false;
    while (!Finished(now)) {
      const int n = epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), kTickMs);
      // One clock reading covers all that this pass handles, so everything found in the same
      // wake-up carries the same time.
      now = NowNs();
      if (!o_.pause_cmd.empty() && !paused && now >= warm_end) {
        // From now on Start sends nothing, so the warm-up's answers come in one by one until no
        // request is out. Later passes come back here until that is so.
        quiescing_ = true;
        if (Idle()) {
          if (!Pause("start")) return 1;
          paused = true;
          quiescing_ = false;
          // The command held up the loop, so the clock is read again. With the older time, its
          // running time would count towards the measured interval and the first latencies.
          now = NowNs();
          BeginMeasuring(now);
          // Answers that came in while quiescing left their connections idle, so nothing else
          // would set them going again. Those still waiting for their turn under --ramp are
          // refused by Start and begin when due.
          for (auto& c : conns_) Start(c, now);
        }
      }
      // Opening and closing both come before this pass's sockets are handled, so the answers and
      // events counted are those handled between the two CPU samples.
      if (!window_.open && !window_.closed && now >= measure_from_) OpenWindow(now);
      if (window_.open && now >= stop_at_) CloseWindow(now);
      for (auto& c : conns_) {
        if (c.first_due != 0 && now >= c.first_due) {
          c.first_due = 0;
          Start(c, now);
        }
      }
      for (int i = 0; i < n; ++i) {
        auto& c = conns_[evs[static_cast<std::size_t>(i)].data.u32];
        if (c.writing) {
          Write(c, now);
        } else {
          Read(c, buf, now);
        }
      }
      // Comes after the reads, so an answer that arrived in this very pass is taken before its
      // request can be declared late.
      for (auto& c : conns_) {
        if (c.start != 0 && now - c.start > kRequestTimeoutNs) Fail(c, now, "request timed out");
      }
    }
    // A run by number of requests has no stop time, so its window is still open when the loop
    // ends.
    if (window_.open) CloseWindow(now);
    if (!o_.pause_cmd.empty() && !Pause("end")) return 1;
    // A counted run lasts until its last measured result; the maximum keeps the length from going
    // negative if there was none. A timed run ends at its stop time, and draining is left out.
    const std::int64_t end = o_.requests > 0 ? std::max(last_done_, measure_from_) : stop_at_;
    abandoned_ = std::count_if(conns_.begin(), conns_.end(), [](const Conn& c) { return c.start != 0; });
    Report(static_cast<double>(end - measure_from_) / 1e9);
    for (auto& c : conns_) close(c.fd);
    close(ep_);
    return 0;
  }

 private:
  // A start time other than 0 is the mark of a request in flight, so connections waiting for their
  // --ramp turn count as idle.
  bool Idle() const {
    return std::none_of(conns_.begin(), conns_.end(), [](const Conn& c) { return c.start != 0; });
  }

  bool Finished(std::int64_t now) const {
    const bool idle = Idle();
    // After the stop time Start sends nothing more, so the requests still out can only finish. The
    // first test also protects the sum: it is false while stop_at_ is the largest time, and the
    // drain limit is then never added to it.
    if (o_.requests == 0) return now >= stop_at_ && (idle || now >= stop_at_ + kDrainTimeoutNs);
    // With all connections lost, issued_ could never reach its target and the loop would not end.
    if (std::none_of(conns_.begin(), conns_.end(), [](const Conn& c) { return c.fd >= 0; })) return true;
    // issued_ counts requests sent, not answered, hence the wait for idle as well.
    return issued_ >= o_.requests && idle;
  }

  void BeginMeasuring(std::int64_t from) {
    measure_from_ = from;
    // A run by number has no stop time, and the largest value makes each comparison with it come
    // out as "not yet".
    stop_at_ = o_.requests > 0 ? INT64_MAX : from + static_cast<std::int64_t>(o_.duration * 1e9);
  }

  bool Pause(const char* phase) {
    const std::string cmd = o_.pause_cmd + " " + phase;
    // Blocks the loop until the command ends; no socket is served meanwhile. The status is the one
    // system() returns, so on Linux an exit code of 1 shows up as 256.
    const int status = std::system(cmd.c_str());
    if (status == 0) return true;
    std::fprintf(stderr, "loadgen: --pause-cmd failed (%d): %s\n", status, cmd.c_str());
    return false;
  }

  // Ticks of each group now; -1 for a group with a process that is gone.
  std::vector<long long> SampleCpu() const {
    std::vector<long long> ticks;
    for (const auto& g : o_.cpu) {
      long long sum = 0;
      for (const pid_t pid : g.pids) {
        const long long t = CpuTicks(pid);
        if (t < 0) {
          // One missing process spoils its group, as a sum without it would look like less work.
          // The result keeps the order of o_.cpu, by which JsonCpu finds each group again.
          sum = -1;
          break;
        }
        sum += t;
      }
      ticks.push_back(sum);
    }
    return ticks;
  }

  void OpenWindow(std::int64_t now) {
    window_.open = true;
    window_.from = now;
    window_.start_ticks = SampleCpu();
  }

  void CloseWindow(std::int64_t now) {
    window_.end_ticks = SampleCpu();
    window_.to = now;
    window_.open = false;
    window_.closed = true;
  }

  bool Open(Conn& c) {
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c.fd < 0) return false;
    // Loopback connects at once, so the blocking connect costs nothing and keeps this simple.
    if (connect(c.fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) != 0) {
      close(c.fd);
      c.fd = -1;
      return false;
    }
    const int one = 1;
    // Without this, the last small part of a request sent in pieces could be held back until
    // earlier data is acknowledged, and that wait would be measured as latency.
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Set only after connecting, so connect could block and give its result directly. From here on
    // a full or empty socket must return at once, since all connections share this thread.
    fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The index in conns_, so `c` must be an element of it and not a copy.
    ev.data.u32 = static_cast<std::uint32_t>(&c - conns_.data());
    epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
    return true;
  }

  // Closing the socket also takes it out of the epoll set. No request is sent here; the callers do
  // that with Start. The count goes up even if the new connection fails.
  void Reopen(Conn& c) {
    close(c.fd);
    c.fd = -1;
    ++reconnects_;
    if (!Open(c)) {
      // The server went away: every later request on this connection would fail the same way.
      Note("cannot reconnect");
      ++errors_;
    }
  }

  void Start(Conn& c, std::int64_t now) {
    // Cleared before the tests, so a connection that is refused a request is left idle. Complete
    // and Fail rely on this to end the old request, and Idle and Finished to see that it ended.
    c.start = 0;
    if (c.fd < 0 || now >= stop_at_ || quiescing_ || c.first_due != 0) return;
    // Only requests in the measured part draw on the -n budget; warm-up requests are free. With -n
    // 100 the hundredth start brings issued_ to 100, and after that connections stay idle.
    if (o_.requests > 0 && now >= measure_from_) {
      if (issued_ >= o_.requests) return;
      ++issued_;
    }
    c.parser = ResponseParser();
    c.written = 0;
    // Set before Write, because a failed send goes to Fail, which decides by this time whether the
    // error counts.
    c.start = now;
    c.last_event = 0;
    Write(c, now);
  }

  void Write(Conn& c, std::int64_t now) {
    while (c.written < request_.size()) {
      const auto n = send(c.fd, request_.data() + c.written, request_.size() - c.written, MSG_NOSIGNAL);
      if (n > 0) {
        c.written += static_cast<std::size_t>(n);
        continue;
      }
      // The socket's buffer is full. The loop calls Write again when there is room, and `written`
      // says where to go on.
      if (n < 0 && errno == EAGAIN) {
        Watch(c, true);
        return;
      }
      Fail(c, now, "send failed");
      return;
    }
    Watch(c, false);
  }

  void Watch(Conn& c, bool out) {
    // A request that fits the socket buffer never needs to wait for room, so in that case this
    // saves a system call per request.
    if (c.writing == out) return;
    c.writing = out;
    epoll_event ev{};
    ev.events = out ? EPOLLOUT : EPOLLIN;
    // Changing the events replaces the stored data as well, so the index has to be given again.
    ev.data.u32 = static_cast<std::uint32_t>(&c - conns_.data());
    epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
  }

  void Read(Conn& c, std::vector<char>& buf, std::int64_t now) {
    // One read per wake-up is enough: epoll is level-triggered here and reports the socket again
    // if bytes are left. No connection can hold the thread with a long answer.
    const auto n = recv(c.fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EAGAIN) return;
    if (c.start == 0) {
      // Bytes or a close while no request is out: the server dropped an idle connection.
      Reopen(c);
      Start(c, now);
      return;
    }
    if (n <= 0) {
      // A close and a read error are treated alike. The parser decides what it means: the proper
      // end of a body that runs until the close, or a broken response.
      c.parser.Eof();
    } else {
      const std::size_t events_before = c.parser.events();
      const auto used = c.parser.Feed(buf.data(), static_cast<std::size_t>(n));
      // One request is out at a time, so bytes behind a finished answer belong to no request, and
      // the connection cannot be trusted for the next one.
      if (used < static_cast<std::size_t>(n) && c.parser.done()) {
        Fail(c, now, "bytes after the end of the response");
        return;
      }
      // Events that arrive in one read share one time. If the first read holds three, they give
      // one time to first event and two gaps of 0.
      for (std::size_t e = events_before; e < c.parser.events(); ++e) OnEvent(c, now);
    }
    if (c.parser.failed()) {
      Fail(c, now, n <= 0 ? "connection closed mid-response" : "malformed response");
    } else if (c.parser.done()) {
      Complete(c, now);
    }
  }

  // Goes by when the request started, whereas the window goes by when the answer arrived. With a
  // warm-up of 1 s, a request from 0.9 s to 1.2 s counts in the window but gives no latency.
  bool Measured(const Conn& c) const { return c.start >= measure_from_; }

  void OnEvent(Conn& c, std::int64_t now) {
    if (window_.open) ++window_.events;
    if (Measured(c)) {
      if (c.last_event == 0) {
        ttfe_.push_back(now - c.start);
      } else {
        gaps_.push_back(now - c.last_event);
      }
    }
    // Kept up for unmeasured requests too, which does no harm: Start resets it for each request.
    c.last_event = now;
  }

  void Complete(Conn& c, std::int64_t now) {
    const auto& p = c.parser;
    if (window_.open && p.status() >= 200 && p.status() < 300) ++window_.answers;
    // Answers that arrive while draining are left out, as the rate is divided by an interval that
    // ended at stop_at_.
    if (Measured(c) && now <= stop_at_) {
      // An answer with another status is an error and gives no latency, so quick refusals cannot
      // make the figures look better.
      if (p.status() >= 200 && p.status() < 300) {
        latency_.push_back(now - c.start);
        body_bytes_ += p.body_bytes();
        events_ += p.events();
      } else {
        ++errors_;
        Note("status " + std::to_string(p.status()));
      }
      last_done_ = now;
    }
    // `p` refers to the parser inside `c`, which Start replaces, so everything needed from it is
    // read before that call.
    if (!p.keep_alive()) Reopen(c);
    Start(c, now);
  }

  // Books the error while c.start still holds the request's time, since Start clears it. There is
  // no upper limit as in Complete: a measured request that fails while draining still counts. The
  // connection is always replaced, because the rest of the old answer could still arrive on it.
  void Fail(Conn& c, std::int64_t now, const std::string& why) {
    if (Measured(c)) {
      ++errors_;
      last_done_ = now;
    }
    Note(why);
    Reopen(c);
    Start(c, now);
  }

  void Note(const std::string& why) {
    // Only the first reason is kept, as later errors often follow from it. It may come from the
    // warm-up, so a report can show a first error next to a count of 0.
    if (first_error_.empty()) first_error_ = why;
  }

  void Report(double seconds) {
    const std::size_t ok = latency_.size();
    const double rps = seconds > 0 ? static_cast<double>(ok) / seconds : 0;
    const double body_mean = ok ? static_cast<double>(body_bytes_) / static_cast<double>(ok) : 0;
    const double events_mean = ok ? static_cast<double>(events_) / static_cast<double>(ok) : 0;
    const Summary lat = Summarise(latency_);
    std::string human = o_.label + ": " + std::to_string(ok) + " ok, " + std::to_string(errors_) + " errors";
    char line[512];
    std::snprintf(line, sizeof line, " in %.2f s = %.0f req/s; latency us p50 %.1f p99 %.1f p99.9 %.1f max %.1f", seconds,
                  rps, lat.p50, lat.p99, lat.p999, lat.max);
    human += line;
    // JsonCpu adds its figures to `human` while these arguments are made. The latency text
    // therefore has to be in there already, and the human line is printed only at the end.
    std::printf("{\"label\":%s,\"connections\":%d,\"request_bytes\":%zu,\"seconds\":%.3f,\"ok\":%zu,\"errors\":%lld,"
                "\"reconnects\":%lld,\"abandoned\":%lld,\"rps\":%.1f,\"body_bytes_mean\":%.1f,\"events_mean\":%.2f,\"latency_us\":%s,"
                "\"ttfe_us\":%s,\"gap_us\":%s,\"first_error\":%s%s}\n",
                JsonString(o_.label).c_str(), o_.connections, o_.body.size(), seconds, ok, errors_, reconnects_, abandoned_, rps,
                body_mean, events_mean, JsonSummary(latency_).c_str(), JsonSummary(ttfe_).c_str(),
                JsonSummary(gaps_).c_str(), JsonString(first_error_).c_str(), JsonCpu(human).c_str());
    if (!ttfe_.empty()) {
      // Streams with a single event leave no gaps, and the gap figures are then 0.
      const Summary t = Summarise(ttfe_), g = Summarise(gaps_);
      std::snprintf(line, sizeof line, "; first event p50 %.1f p99 %.1f; gap p50 %.1f p99 %.1f", t.p50, t.p99, g.p50, g.p99);
      human += line;
    }
    if (abandoned_) human += "; " + std::to_string(abandoned_) + " requests unanswered at the end";
    if (!first_error_.empty()) human += "; first error: " + first_error_;
    std::fprintf(stderr, "%s\n", human.c_str());
  }

  // ,"window":{...},"cpu":{"name":{...},...} for the JSON line; the figures also go to `human`.
  std::string JsonCpu(std::string& human) const {
    if (o_.cpu.empty()) return "";
    const double seconds = static_cast<double>(window_.to - window_.from) / 1e9;
    // Usually 100 ticks a second, so 10000 us each. Short runs or light loads give coarse figures.
    const double tick_us = 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
    char buf[512];
    std::snprintf(buf, sizeof buf, ",\"window\":{\"seconds\":%.3f,\"answers\":%lld,\"events\":%lld,\"tick_us\":%.1f},\"cpu\":{",
                  seconds, window_.answers, window_.events, tick_us);
    std::string out = buf;
    for (std::size_t i = 0; i < o_.cpu.size(); ++i) {
      const auto& g = o_.cpu[i];
      std::string pids;
      for (const pid_t pid : g.pids) pids += (pids.empty() ? "" : ",") + std::to_string(pid);
      out += (i ? "," : "") + JsonString(g.name) + ":{\"pids\":[" + pids + "],";
      // The window is not closed if it never opened, which happens when a counted run ends before
      // measuring begins, for instance because all connections were lost.
      const bool sampled = window_.closed && i < window_.start_ticks.size() && i < window_.end_ticks.size();
      if (!sampled || window_.start_ticks[i] < 0 || window_.end_ticks[i] < 0) {
        const char* why = sampled ? "a process was gone" : "the measured interval never began";
        out += "\"error\":" + JsonString(why) + "}";
        human += "; cpu " + g.name + ": " + why;
        continue;
      }
      const long long ticks = window_.end_ticks[i] - window_.start_ticks[i];
      // As an example, 250 ticks of 10000 us are 2.5 s of CPU time. Over 5 s that is 0.5 cores,
      // and with 10000 answers 250 us per answer.
      const double us = static_cast<double>(ticks) * tick_us;
      // Both figures divide the same total, once by answers and once by events; they are two views
      // of one cost and must not be added. With nothing to divide by, the figure is 0.
      auto per = [&](long long n) { return n > 0 ? us / static_cast<double>(n) : 0.0; };
      std::snprintf(buf, sizeof buf, "\"ticks\":%lld,\"cores\":%.3f,\"us_per_answer\":%.2f,\"us_per_event\":%.2f}",
                    ticks, seconds > 0 ? us / 1e6 / seconds : 0.0, per(window_.answers), per(window_.events));
      out += buf;
      std::snprintf(buf, sizeof buf, "; cpu %s %.1f us/answer", g.name.c_str(), per(window_.answers));
      human += buf;
      if (window_.events > 0) {
        std::snprintf(buf, sizeof buf, " %.1f us/event", per(window_.events));
        human += buf;
      }
    }
    return out + "}";
  }

  const Options& o_;
  std::string request_;
  sockaddr_in addr_{};
  int ep_ = -1;
  std::vector<Conn> conns_;
  // Requests started at or after this time are the measured ones.
  std::int64_t measure_from_ = 0;
  // No request starts from this time on; the largest value means no limit by time.
  std::int64_t stop_at_ = 0;
  // When the last measured request was answered or failed, which is the end of a counted run.
  std::int64_t last_done_ = 0;
  long long issued_ = 0;
  long long errors_ = 0;
  long long reconnects_ = 0;
  long long abandoned_ = 0;  // still unanswered when the run ended
  std::size_t body_bytes_ = 0;
  std::size_t events_ = 0;
  std::string first_error_;
  // Nanoseconds, one entry per measured request or event, so they grow with the length of the run.
  // Report sorts them in place.
  std::vector<std::int64_t> latency_, ttfe_, gaps_;
  Window window_;
  bool quiescing_ = false;  // the warm-up is over: no new request until --pause-cmd has run
};

// Starts a program and measures how long it takes until its port accepts a connection.
int TimeListen(const Options& o, char** argv) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(o.port));
  inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr);
  // Taken before the fork, so the figure includes creating the process and loading the program.
  const std::int64_t begin = NowNs();
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    // Standard output carries the measurement alone; the program's chatter goes with its errors.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    execvp(argv[0], argv);
    std::perror("loadgen: exec");
    // execvp returns only when it failed. _exit leaves without flushing the output buffers copied
    // from the parent, which could otherwise be written twice.
    _exit(127);
  }
  std::int64_t listened = 0;
  while (listened == 0 && NowNs() - begin < kListenTimeoutNs) {
    // A new socket for each try, because POSIX leaves the state of a socket unspecified after a
    // failed connect.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) listened = NowNs();
    close(fd);
    if (listened == 0) {
      // The program has already ended, so waiting out the rest of the time limit would be
      // pointless. This call has also reaped it.
      if (waitpid(pid, nullptr, WNOHANG) == pid) return 1;
      const timespec pause{0, kListenPollNs};
      nanosleep(&pause, nullptr);
    }
  }
  // Sent whether or not the program listened, so it is stopped before the result is reported
  // either way.
  kill(pid, SIGTERM);
  const std::int64_t asked = NowNs();
  while (waitpid(pid, nullptr, WNOHANG) == 0) {
    if (NowNs() - asked > kExitGraceNs) {
      kill(pid, SIGKILL);
      // May block, since SIGKILL cannot be ignored.
      waitpid(pid, nullptr, 0);
      break;
    }
    const timespec pause{0, 1'000'000};
    nanosleep(&pause, nullptr);
  }
  if (listened == 0) {
    std::fprintf(stderr, "loadgen: %s did not listen on port %d\n", argv[0], o.port);
    return 1;
  }
  std::printf("{\"listen_ms\":%.3f}\n", static_cast<double>(listened - begin) / 1e6);
  return 0;
}

// Chunked transfer encoding of the pieces, the first with a chunk extension.
std::string Chunked(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& piece : pieces) {
    char size[32];
    // `out` is empty only for the first piece, so "dat" comes out as "3;ext=1" and later pieces
    // have a bare size. Pieces must not be empty, as a size of 0 ends the body; the caller adds
    // that last chunk itself.
    std::snprintf(size, sizeof size, "%zx%s\r\n", piece.size(), out.empty() ? ";ext=1" : "");
    out += size + piece + "\r\n";
  }
  return out;
}

// The parser against replies split at every byte, since servers and proxies cut streams anywhere.
int SelfTest() {
  struct Case {
    const char* name;
    std::string reply;
    ResponseParser::State end;  // after all bytes, before any close
    int status;
    bool keep_alive;
    std::size_t body_bytes;
    std::size_t events;
  };
  using S = ResponseParser::State;
  // Three lines start with "data:". The one inside the second line's string must not be counted.
  const std::string sse = "data: {\"a\":1}\n\ndata: {\"b\":\"data: no\"}\n\ndata: [DONE]\n\n";
  // In the chunked case both cuts fall inside a "data:": the first chunk is "dat", and the second
  // ends 17 bytes in, after the "da" of the second event.
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", S::Done, 200, true, 5, 0},
      {"length zero", "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n", S::Done, 200, true, 0, 0},
      {"close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", S::Done, 200, false, 2, 0},
      {"error status", "HTTP/1.1 400 Bad Request\r\nContent-Length: 3\r\n\r\nbad", S::Done, 400, true, 3, 0},
      {"events in chunks cut mid-line",
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream;charset=UTF-8\r\nTransfer-Encoding: chunked\r\n\r\n" +
           Chunked({sse.substr(0, 3), sse.substr(3, 14), sse.substr(17)}) + "0\r\nX-Trailer: t\r\n\r\n",
       S::Done, 200, true, sse.size(), 3},
      {"data lines of a JSON body are not events",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 6\r\n\r\ndata:1", S::Done, 200, true, 6, 0},
      {"body until close", "HTTP/1.0 200 OK\r\n\r\nabc", S::UntilClose, 200, false, 3, 0},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", S::Error, 200, true, 0, 0},
      {"not http", "SSH-2.0-OpenSSH\r\n\r\n", S::Error, 0, true, 0, 0},
  };
  int failures = 0;
  for (const auto& c : cases) {
    // Once in one piece and once byte by byte, which puts a cut at each possible place.
    for (const std::size_t step : {c.reply.size(), std::size_t{1}}) {
      ResponseParser p;
      std::size_t used = 0;
      for (std::size_t i = 0; i < c.reply.size() && !p.done() && !p.failed(); i += step) {
        used += p.Feed(c.reply.data() + i, std::min(step, c.reply.size() - i));
      }
      // Unless an error is expected, all bytes must have been used, so a parser that finishes too
      // early fails here.
      const bool whole = c.end == S::Error || used == c.reply.size();
      const bool ok = p.state() == c.end && whole && p.status() == c.status && p.keep_alive() == c.keep_alive &&
                      p.body_bytes() == c.body_bytes && p.events() == c.events;
      if (!ok) {
        ++failures;
        std::fprintf(stderr, "FAIL %s (pieces of %zu): state %d status %d keep-alive %d body %zu events %zu used %zu\n",
                     c.name, step, static_cast<int>(p.state()), p.status(), p.keep_alive(), p.body_bytes(), p.events(),
                     used);
      }
    }
  }
  ResponseParser cut;
  // 38 bytes of head and 3 of the 9 promised body bytes.
  cut.Feed("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", 41);
  cut.Eof();
  if (!cut.failed()) {
    ++failures;
    std::fprintf(stderr, "FAIL a close before Content-Length bytes is not an error\n");
  }
  const std::size_t sizes[] = {200, 204800};
  for (const auto size : sizes) {
    if (MakeBody(size, true, "echo").size() != size) {
      ++failures;
      std::fprintf(stderr, "FAIL generated body is not %zu bytes\n", size);
    }
  }
  const std::pair<const char*, bool> groups[] = {{"relay=12", true}, {"w=1,23,456", true}, {"=1", false},
                                                 {"relay=", false},  {"relay=1,", false},  {"relay=x", false}};
  for (const auto& [arg, valid] : groups) {
    CpuGroup g;
    if (ParseCpuGroup(arg, g) != valid) {
      ++failures;
      std::fprintf(stderr, "FAIL --cpu %s is %s\n", arg, valid ? "refused" : "accepted");
    }
  }
  // Our own figure: it exists and grows with work done.
  const long long before = CpuTicks(getpid());
  if (before >= 0) {
    // Uses up CPU time until the count has gone up by at least one tick.
    for (volatile std::uint64_t spin = 0; CpuTicks(getpid()) <= before;) spin = spin + 1;
  }
  // The second number is above the highest process id Linux hands out, so it stands for a process
  // that does not exist.
  if (before < 0 || CpuTicks(999'999'999) != -1) {
    ++failures;
    std::fprintf(stderr, "FAIL CPU ticks of this process or of a missing one\n");
  }
  std::printf("loadgen self-test: %d failed\n", failures);
  return failures == 0 ? 0 : 1;
}

void Usage() {
  // Goes to standard error even for --help, which leaves standard output to the results.
  std::fprintf(stderr,
               "usage: loadgen --port P [options]\n"
               "  --host H            server address (127.0.0.1)\n"
               "  --path P            request target (/v1/chat/completions)\n"
               "  -c, --connections N keep-alive connections, one request in flight on each (1)\n"
               "  -n, --requests N    measured requests, then stop (default: run for --duration)\n"
               "  -d, --duration S    measured seconds (10)\n"
               "  -w, --warmup S      seconds of load before measuring (1)\n"
               "  --body-file F       request body from a file\n"
               "  --body-size B       generated chat request of exactly B bytes\n"
               "  --stream            generated request asks for a stream\n"
               "  --model M           model of the generated request (echo)\n"
               "  -H, --header 'K: V' extra request header (repeatable)\n"
               "  --label L           name in the report\n"
               "  --cpu NAME=PID[,PID...]  CPU time (utime + stime) of these processes over the\n"
               "                      measured interval, per answer and per event (repeatable)\n"
               "  --ramp S            spread the connections' first requests over S seconds (0)\n"
               "  --pause-cmd CMD     run 'CMD start' once the warm-up's requests are answered and\n"
               "                      'CMD end' after the last measured one, connections open\n"
               "  --time-listen -- CMD ARGS...  start CMD, print the milliseconds until --port accepts\n"
               "  --self-test         check the response parser\n"
               "Prints one JSON line on standard output and a human line on standard error.\n");
}

}  // namespace

// Exit status 2 means the command line or the body file was unusable, 1 that a run, a start
// measurement or the self-test failed.
int main(int argc, char** argv) {
  Options o;
  std::size_t body_size = 0;
  bool stream = false, time_listen = false;
  std::string body_file, model = "echo";
  // Starts above the range of a char, so options without a short form cannot collide with the
  // letters of the others.
  enum { kHost = 256, kPath, kBodyFile, kBodySize, kStream, kModel, kLabel, kTimeListen, kSelfTest, kPort, kCpu, kRamp, kPauseCmd };
  const option longs[] = {
      {"host", required_argument, nullptr, kHost},           {"port", required_argument, nullptr, kPort},
      {"path", required_argument, nullptr, kPath},           {"connections", required_argument, nullptr, 'c'},
      {"requests", required_argument, nullptr, 'n'},         {"duration", required_argument, nullptr, 'd'},
      {"warmup", required_argument, nullptr, 'w'},           {"body-file", required_argument, nullptr, kBodyFile},
      {"body-size", required_argument, nullptr, kBodySize},  {"stream", no_argument, nullptr, kStream},
      {"model", required_argument, nullptr, kModel},         {"header", required_argument, nullptr, 'H'},
      {"label", required_argument, nullptr, kLabel},         {"time-listen", no_argument, nullptr, kTimeListen},
      {"self-test", no_argument, nullptr, kSelfTest},        {"help", no_argument, nullptr, 'h'},
      {"cpu", required_argument, nullptr, kCpu},             {"ramp", required_argument, nullptr, kRamp},
      {"pause-cmd", required_argument, nullptr, kPauseCmd},
      {nullptr, 0, nullptr, 0},
  };
  for (int ch; (ch = getopt_long(argc, argv, "c:n:d:w:H:h", longs, nullptr)) != -1;) {
    switch (ch) {
      case kHost: o.host = optarg; break;
      case kPort: o.port = std::atoi(optarg); break;
      case kPath: o.path = optarg; break;
      case 'c': o.connections = std::atoi(optarg); break;
      case 'n': o.requests = std::atoll(optarg); break;
      case 'd': o.duration = std::atof(optarg); break;
      case 'w': o.warmup = std::atof(optarg); break;
      case kBodyFile: body_file = optarg; break;
      case kBodySize: body_size = static_cast<std::size_t>(std::atoll(optarg)); break;
      case kStream: stream = true; break;
      case kModel: model = optarg; break;
      case 'H': o.headers.emplace_back(optarg); break;
      case kLabel: o.label = optarg; break;
      case kCpu: {
        CpuGroup g;
        if (!ParseCpuGroup(optarg, g)) {
          std::fprintf(stderr, "loadgen: --cpu wants NAME=PID[,PID...], not %s\n", optarg);
          return 2;
        }
        o.cpu.push_back(std::move(g));
        break;
      }
      case kRamp: o.ramp = std::atof(optarg); break;
      case kPauseCmd: o.pause_cmd = optarg; break;
      case kTimeListen: time_listen = true; break;
      // Returns at once, before the port is checked, so the self-test needs no other option.
      case kSelfTest: return SelfTest();
      case 'h': Usage(); return 0;
      default: Usage(); return 2;
    }
  }
  // The port has no usable default, so leaving out --port ends here. So does a value that is no
  // number, which atoi turns into 0.
  if (o.port <= 0 || o.port > 65535 || o.connections < 1) {
    Usage();
    return 2;
  }
  if (time_listen) {
    // optind is the first argument that is no option. The "--" in front of the command keeps
    // getopt from taking the command's own options for ours.
    if (optind >= argc) {
      Usage();
      return 2;
    }
    return TimeListen(o, argv + optind);
  }
  // A body file takes precedence: size, stream and model then have no effect.
  if (!body_file.empty()) {
    FILE* f = std::fopen(body_file.c_str(), "rb");
    if (!f) {
      std::fprintf(stderr, "loadgen: cannot open %s: %s\n", body_file.c_str(), std::strerror(errno));
      return 2;
    }
    char chunk[65536];
    // Appended by length, so zero bytes in the file are kept.
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) o.body.append(chunk, n);
    std::fclose(f);
  } else {
    o.body = MakeBody(body_size > 0 ? body_size : 200, stream, model);
  }
  // The sockets already ask for no signal; this also covers a report written to a pipe whose
  // reader has gone.
  signal(SIGPIPE, SIG_IGN);
  return Runner(o).Run();
}
