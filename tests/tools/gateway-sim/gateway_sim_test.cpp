// The built simulator as a child process, spoken to over loopback as a gateway client and as an
// OpenAI client would.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include "backend/gateway/message.hpp"
#include "core/utils/json.hpp"

// Runs end-to-end checks against the simulator binary. The fixture starts it on ports the system
// picks and reads both port numbers from its first output line; the tests then talk to it with
// blocking WebSocket or HTTP calls. Requests are built from JSON parameter strings, and a fault
// name added to those makes the simulator misbehave for that request alone. Shared checkers take
// the replies apart and collect the answer's text. The blocking calls set no timeouts of their
// own: they rely on the watchdog, since killing the child closes its connections and so ends a
// waiting read.
extern char** environ;

namespace pellorand::gatewaysim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace bj = boost::json;
using tcp = asio::ip::tcp;
using gateway::GenericMessage;

// A simulator still running after this long is killed, so a broken one fails the test instead of hanging it.
constexpr auto kDeadline = std::chrono::seconds(60);

// Owns the child process, the read end of its stdout pipe and the watchdog thread. Both ports stay
// 0 until the child's announcement has been parsed, which is what started() tests.
class Sim {
 public:
  explicit Sim(std::vector<std::string> args) {
    // Port 0 lets the system choose free ports, so test programs running side by side do not
    // collide. The caller's options follow these fixed ones.
    args.insert(args.begin(), {PELLORAND_BINARY_DIR "/tools/gateway-sim", "--port", "0", "--http-port", "0"});
    std::vector<char*> argv;
    // The pointers refer to the strings inside args, so args must not be changed from here until
    // the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent gives up its copy of the write end. Otherwise the fgets below would never see end
    // of file when the child dies without printing anything.
    close(out[1]);
    stdout_ = fdopen(out[0], "r");
    // Started before the first read, so that a child which stays silent is also killed at the
    // deadline and the read returns.
    watchdog_ = std::thread([this] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, kDeadline, [this] { return stopping_; }) && pid_ > 0) kill(pid_, SIGKILL);
    });
    char line[256] = {};
    unsigned ws = 0, http = 0;
    // Both numbers must parse. A line such as "gateway-sim listening ws=5000" yields 1 instead of
    // 2, and the ports stay 0.
    if (pid_ > 0 && std::fgets(line, sizeof line, stdout_) &&
        std::sscanf(line, "gateway-sim listening ws=%u http=%u", &ws, &http) == 2) {
      ws_port_ = static_cast<std::uint16_t>(ws);
      http_port_ = static_cast<std::uint16_t>(http);
    }
  }

  ~Sim() { Stop(); }

  bool started() const { return ws_port_ != 0 && http_port_ != 0; }
  std::uint16_t ws_port() const { return ws_port_; }
  std::uint16_t http_port() const { return http_port_; }

  // SIGTERM, then the exit status (-1 when it did not exit by itself).
  int Stop() {
    // Makes a second call harmless: TearDown stops the child first, then the destructor calls
    // again and gets the saved status.
    if (pid_ <= 0) return exit_status_;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    {
      // Set only after waitpid has returned, so the watchdog still covers a child that ignores
      // SIGTERM. Such a child ends by SIGKILL and is reported as -1.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    watchdog_.join();
    if (stdout_) std::fclose(stdout_);
    stdout_ = nullptr;
    return exit_status_;
  }

 private:
  pid_t pid_ = -1;
  FILE* stdout_ = nullptr;
  std::uint16_t ws_port_ = 0;
  std::uint16_t http_port_ = 0;
  int exit_status_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread watchdog_;
};

// One message as it came off the wire, before any decoding. When ec is set, no complete message
// arrived.
struct Frame {
  std::string data;
  bool text = false;
  beast::error_code ec;
};

// A blocking client over a plain TCP socket or a TLS stream. The constructor does all the
// connecting and throws when a step fails, so an existing object has finished its handshake; the
// tests for refused connections rely on that.
template <typename NextLayer>
class WsClient {
 public:
  // The extra arguments go to the layer below the WebSocket: none for plain TCP, the ssl::context
  // for TLS.
  template <typename... Args>
  explicit WsClient(std::uint16_t port, Args&&... args) : ws_(ioc_, std::forward<Args>(args)...) {
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    if constexpr (!std::is_same_v<NextLayer, tcp::socket>) {
      // Must be set before the TLS handshake, which is when the callback runs. It accepts the
      // certificate only if it was issued for 127.0.0.1.
      ws_.next_layer().set_verify_callback(ssl::host_name_verification("127.0.0.1"));
      ws_.next_layer().handshake(ssl::stream_base::client);
    }
    // The decorator changes the upgrade request, so it has to be in place before the handshake on
    // the next line.
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) { req.set("X-Client-Id", "42"); }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
    ws_.binary(true);
  }

  void Send(const GenericMessage& m) { ws_.write(asio::buffer(*gateway::Encode(m))); }

  // Hands the error back instead of throwing, because for several faults a failed read is the
  // expected result.
  Frame Read() {
    beast::flat_buffer buf;
    Frame f;
    ws_.read(buf, f.ec);
    f.data = beast::buffers_to_string(buf.data());
    f.text = ws_.got_text();
    return f;
  }

  // For replies that must be well formed. A failure is recorded but does not end the test: the
  // caller gets an empty message, whose fields then fail its own comparisons.
  GenericMessage ReadMessage() {
    auto f = Read();
    EXPECT_FALSE(f.ec) << f.ec.message();
    EXPECT_FALSE(f.text) << "replies go out as binary messages";
    auto m = gateway::Decode(f.data);
    // The text after << is evaluated only when the check fails, so error() is not asked of a good
    // result.
    EXPECT_TRUE(m.ok()) << m.error().Text() << ": " << f.data.substr(0, 200);
    return m ? std::move(m).value() : GenericMessage{};
  }

  websocket::stream<NextLayer>& ws() { return ws_; }

 private:
  // Declared before ws_, which is built on it and must be destroyed first.
  asio::io_context ioc_;
  websocket::stream<NextLayer> ws_;
};

using PlainClient = WsClient<tcp::socket>;

// Builds the envelope with the LLM request nested as its payload. params must be valid JSON, as
// the parse result is used unchecked. The session id is the same for all requests, so only
// request_id tells their replies apart.
GenericMessage LlmRequest(std::string request_id, std::string_view params) {
  GenericMessage m;
  m.Command = "llm";
  m.SessionId = "0123456789abcdef0123456789abcdef";
  m.RequestId = std::move(request_id);
  gateway::LLMRequest req;
  req.Meta = {42, "token", "1.0.0", "sk-test"};
  req.Params = *json::Parse(params);
  m.Payload = gateway::ToJson(std::move(req));
  m.Timestamp = 1700000000;
  return m;
}

// The text that a stream of replies spells out, and whether it ended with done.
struct Stream {
  std::string text;
  bool done = false;
  bool stopped = false;  // a chunk with finish_reason "stop" came
};

// Checks one streamed chunk and appends its text, so chunks must be passed in arrival order.
// Content is optional because the closing chunk may carry only the finish_reason. The ASSERT
// leaves just this function, not the calling test.
void AddChunk(Stream& s, std::string_view chunk_text) {
  auto chunk = json::Parse(chunk_text);
  ASSERT_TRUE(chunk.ok()) << chunk_text;
  EXPECT_EQ(chunk->at("object"), "chat.completion.chunk");
  const auto& choice = chunk->at("choices").at(0);
  EXPECT_FALSE(choice.at("delta").as_object().contains("role"));
  if (const auto* content = choice.at("delta").as_object().if_contains("content")) s.text += content->as_string();
  if (choice.at("finish_reason") == "stop") s.stopped = true;
}

// Returns a value, so it cannot use the ASSERT macros; unparsable content is recorded and gives an
// empty string.
std::string WholeText(std::string_view content) {
  auto whole = json::Parse(content);
  EXPECT_TRUE(whole.ok()) << content;
  if (!whole) return {};
  EXPECT_EQ(whole->at("object"), "chat.completion");
  EXPECT_TRUE(whole->as_object().contains("usage"));
  return std::string(whole->at("choices").at(0).at("message").at("content").as_string());
}

constexpr std::string_view kStreamParams =
    R"({"model":"sim-model","stream":true,"messages":[{"role":"user","content":"one two three"}]})";
constexpr std::string_view kWholeParams =
    R"({"model":"sim-model","messages":[{"role":"user","content":"whole answer please"}]})";

// The fault in the parameters applies to this request and wins over the one given by --fault, so
// "none" switches that off.
std::string WithFault(std::string_view params, std::string_view fault) {
  auto p = *json::Parse(params);
  p.as_object()["sim_fault"] = fault;
  return json::Encode(p).value();
}

class GatewaySimTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> args = {}) {
    sim_ = std::make_unique<Sim>(std::move(args));
    ASSERT_TRUE(sim_->started()) << "the simulator did not report its ports";
  }
  // Runs after the test body, when the clients local to it are already gone, so their connections
  // are closed before the SIGTERM.
  void TearDown() override {
    // Ending on SIGTERM with status 0 also means no leak or sanitizer report at exit.
    if (sim_) {
      EXPECT_EQ(sim_->Stop(), 0);
    }
  }
  std::unique_ptr<Sim> sim_;
};

TEST_F(GatewaySimTest, WebSocketStreamedAndWholeAnswersCarryTheRequestIds) {
  Start({"--chunk-interval-ms", "1", "--threads", "2"});
  PlainClient c(sim_->ws_port());
  c.Send(LlmRequest("aaaa", kStreamParams));
  c.Send(LlmRequest("bbbb", kWholeParams));

  std::map<std::string, Stream> streams;
  std::string whole;
  // The two answers may interleave in any order, so the loop ends once both are complete. The
  // limit of 6 replies stops it if one of them never finishes.
  for (int replies = 0; replies < 6 && !(streams["aaaa"].done && !whole.empty()); ++replies) {
    auto m = c.ReadMessage();
    EXPECT_EQ(m.Command, "llm");
    EXPECT_EQ(m.SessionId, "0123456789abcdef0123456789abcdef");
    gateway::LLMResponse r;
    // DecodePayload returns an error that is false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(gateway::DecodePayload(m, r));
    if (m.RequestId == "bbbb") {
      EXPECT_FALSE(r.Streaming);
      whole = WholeText(r.Content);
      continue;
    }
    ASSERT_EQ(m.RequestId, "aaaa");
    EXPECT_TRUE(r.Streaming);
    // A reply may come without a chunk, for instance one that only reports done.
    if (!r.Chunk.empty()) AddChunk(streams[m.RequestId], r.Chunk);
    streams[m.RequestId].done = r.Done;
  }
  EXPECT_EQ(streams["aaaa"].text, "one two three");
  EXPECT_TRUE(streams["aaaa"].stopped);
  EXPECT_TRUE(streams["aaaa"].done);
  EXPECT_EQ(whole, "whole answer please");
}

TEST_F(GatewaySimTest, WebSocketMetricsAndErrorRecord) {
  Start({"--models", "gpt-4o:openai,qwen:ali", "--gateway-name", "gw-test", "--latency-ms", "5"});
  PlainClient c(sim_->ws_port());

  GenericMessage metric;
  metric.Command = "metric";
  metric.SessionId = "s";
  metric.RequestId = "m1";
  metric.Payload = gateway::ToJson(gateway::MetricRequest{});
  c.Send(metric);
  auto reply = c.ReadMessage();
  EXPECT_EQ(reply.ID(), "s:m1");
  gateway::MetricResponse metrics;
  ASSERT_FALSE(gateway::DecodePayload(reply, metrics));
  EXPECT_EQ(metrics.Gateway, "gw-test");
  ASSERT_EQ(metrics.Metrics.size(), 2u);
  // The metrics follow the order of --models, so index 1 is "qwen:ali".
  EXPECT_EQ(metrics.Metrics[1].ModelName, "qwen");
  EXPECT_EQ(metrics.Metrics[1].Provider, "ali");
  EXPECT_EQ(metrics.Metrics[1].Latency, 5);

  c.Send(LlmRequest("e1", WithFault(kStreamParams, "error")));
  auto err_reply = c.ReadMessage();
  EXPECT_EQ(err_reply.Command, "error");
  EXPECT_EQ(err_reply.RequestId, "e1");
  gateway::ErrorResponse err;
  ASSERT_FALSE(gateway::DecodePayload(err_reply, err));
  EXPECT_EQ(err.Code, "SimulatedFailure");
  EXPECT_EQ(err.Message, "simulated failure");
  EXPECT_FALSE(err.Details.is_null());
}

TEST_F(GatewaySimTest, FaultDropClosesTheConnectionMidStream) {
  Start({"--chunks", "4"});
  PlainClient c(sim_->ws_port());
  c.Send(LlmRequest("d1", WithFault(kStreamParams, "drop")));
  int chunks = 0;
  for (;;) {
    // Uses Read, since the loop is meant to end with a read error. With 4 chunks configured, the
    // connection must break after 2, neither of them marked done.
    auto f = c.Read();
    if (f.ec) break;
    gateway::LLMResponse r;
    ASSERT_FALSE(gateway::DecodePayload(*gateway::Decode(f.data), r));
    EXPECT_FALSE(r.Done);
    ++chunks;
  }
  EXPECT_EQ(chunks, 2);
}

TEST_F(GatewaySimTest, FaultNotJsonSendsAFrameThatIsNotAnEnvelopeThenAnswers) {
  Start();
  PlainClient c(sim_->ws_port());
  c.Send(LlmRequest("n1", WithFault(kWholeParams, "notjson")));
  // The bad frame is a valid WebSocket message, so the read succeeds and only the parsing fails.
  // The connection stays usable for the real answer.
  auto bad = c.Read();
  ASSERT_FALSE(bad.ec) << bad.ec.message();
  EXPECT_FALSE(json::Parse(bad.data).ok()) << bad.data;
  auto answer = c.ReadMessage();
  EXPECT_EQ(answer.RequestId, "n1");
}

TEST_F(GatewaySimTest, FaultStallLeavesOneRequestUnansweredButNotTheConnection) {
  Start({"--fault", "stall"});
  PlainClient c(sim_->ws_port());
  c.Send(LlmRequest("s1", kWholeParams));                      // stalls by the run's fault
  c.Send(LlmRequest("s2", WithFault(kWholeParams, "none")));  // asks for no fault
  // The first reply to arrive must belong to s2; an answer to s1 would show up here.
  EXPECT_EQ(c.ReadMessage().RequestId, "s2");
}

TEST_F(GatewaySimTest, FaultOversizeExceedsTheClientsReadLimit) {
  Start({"--oversize-bytes", "2000000"});
  PlainClient c(sim_->ws_port());
  // 1 << 20 is 1048576 bytes, below the 2000000 the simulator sends. Beast's default limit of 16
  // MB would let that message through.
  c.ws().read_message_max(1 << 20);
  c.Send(LlmRequest("o1", WithFault(kWholeParams, "oversize")));
  EXPECT_EQ(c.Read().ec, websocket::error::message_too_big);
}

TEST_F(GatewaySimTest, FaultRefuseClosesBeforeTheHandshake) {
  Start({"--fault", "refuse"});
  EXPECT_THROW(PlainClient c(sim_->ws_port()), boost::system::system_error);
  // The HTTP side still serves.
}

TEST_F(GatewaySimTest, SecureWebSocket) {
  // The process id keeps test runs at the same time out of each other's folder.
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("gateway-sim-tls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  const auto cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                   "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                   key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  Start({"--tls-cert", cert, "--tls-key", key});

  ssl::context ctx(ssl::context::tls_client);
  // The certificate is self-signed, so it serves as its own root. The subjectAltName with the IP
  // address is what the host check matches.
  ctx.load_verify_file(cert);
  ctx.set_verify_mode(ssl::verify_peer);
  WsClient<ssl::stream<tcp::socket>> c(sim_->ws_port(), ctx);
  c.Send(LlmRequest("t1", kWholeParams));
  auto m = c.ReadMessage();
  gateway::LLMResponse r;
  ASSERT_FALSE(gateway::DecodePayload(m, r));
  EXPECT_EQ(WholeText(r.Content), "whole answer please");

  // A fresh self-signed certificate is not among the system's roots, so this handshake must fail.
  // Without this step, a client that skipped verification would pass the test too.
  ssl::context untrusting(ssl::context::tls_client);
  untrusting.set_default_verify_paths();
  untrusting.set_verify_mode(ssl::verify_peer);
  EXPECT_THROW((WsClient<ssl::stream<tcp::socket>>(sim_->ws_port(), untrusting)), boost::system::system_error);
  std::filesystem::remove_all(dir);
}

// Opens a new connection per call and returns once the whole response has been read, so a streamed
// answer comes back as one body.
http::response<http::string_body> HttpCall(std::uint16_t port, http::verb verb, std::string target, std::string body = {}) {
  asio::io_context ioc;
  beast::tcp_stream s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, "127.0.0.1");
  if (!body.empty()) req.set(http::field::content_type, "application/json");
  req.body() = std::move(body);
  // Sets the Content-Length from the body, so it must come after the body is filled in.
  req.prepare_payload();
  http::write(s, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  return res;
}

TEST_F(GatewaySimTest, HttpServesTheSameAnswers) {
  Start({"--chunks", "2"});
  const auto port = sim_->http_port();
  EXPECT_EQ(HttpCall(port, http::verb::get, "/healthz").result(), http::status::ok);
  EXPECT_EQ(HttpCall(port, http::verb::get, "/nowhere").result(), http::status::not_found);

  auto whole = HttpCall(port, http::verb::post, "/v1/chat/completions", std::string(kWholeParams));
  EXPECT_EQ(whole.result(), http::status::ok);
  EXPECT_EQ(whole[http::field::content_type], "application/json");
  EXPECT_EQ(WholeText(whole.body()), "whole answer please");

  auto streamed = HttpCall(port, http::verb::post, "/v1/chat/completions", std::string(kStreamParams));
  EXPECT_EQ(streamed.result(), http::status::ok);
  EXPECT_EQ(streamed[http::field::content_type], "text/event-stream");
  std::string_view body = streamed.body();
  Stream s;
  std::vector<std::string> events;
  // Cuts the body at the blank lines that end server-sent events. For "data: a\n\ndata: b\n\n",
  // end is 7 and 9 characters are removed, leaving the second event at the front. The view points
  // into streamed, which must outlive it.
  for (std::size_t end; (end = body.find("\n\n")) != std::string_view::npos; body.remove_prefix(end + 2)) {
    const auto event = body.substr(0, end);
    ASSERT_EQ(event.substr(0, 6), "data: ") << event;
    events.emplace_back(event.substr(6));
  }
  EXPECT_TRUE(body.empty()) << "text after the last event: " << body;
  ASSERT_EQ(events.size(), 4u);  // two content chunks, the closing chunk, [DONE]
  EXPECT_EQ(events.back(), "[DONE]");
  // Stops before the last event, because [DONE] is not JSON.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) AddChunk(s, events[i]);
  EXPECT_EQ(s.text, "one two three");
  EXPECT_TRUE(s.stopped);

  // Over HTTP the fault shows as status 400 with the error record as the plain body, without the
  // envelope used on the WebSocket.
  auto error = HttpCall(port, http::verb::post, "/v1/chat/completions", WithFault(kWholeParams, "error"));
  EXPECT_EQ(error.result(), http::status::bad_request);
  gateway::ErrorResponse err;
  EXPECT_FALSE(gateway::FromJson(*json::Parse(error.body()), err));
  EXPECT_EQ(err.Code, "SimulatedFailure");

  // Valid JSON but not an object, so it must be refused as well.
  EXPECT_EQ(HttpCall(port, http::verb::post, "/v1/chat/completions", "[1]").result(), http::status::bad_request);
}

}  // namespace
}  // namespace pellorand::gatewaysim
