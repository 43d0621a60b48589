// Gateway faults whose outcome hangs on the relay's own deadlines, shortened here: a gateway that
// never answers, one that refuses connections, and one whose certificate names another host.
// Each accepted request ends with one definite answer, and the relay serves on afterwards.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>
#include <regex>
#include <set>

#include "tests/backend/user_agent/handler/relay_fixture.hpp"

namespace pellorand::handler {
namespace {

constexpr char kWhole[] = R"({"model":"echo","messages":[{"role":"user","content":"are you there"}]})";

// The distinct sessions (connections) the simulator served requests on.
std::set<std::string> Sessions(const std::string& log) {
  std::set<std::string> out;
  const std::regex re("session_id=([0-9a-f]+)");
  for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it) out.insert((*it)[1]);
  return out;
}

// A loopback port nobody listens on (until a test starts something there).
int UnusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST_F(HandlerTest, AGatewayThatNeverAnswersEndsEachRequestAtItsDeadline) {
  testing::Simulator sim({"--chunks", "3"});
  HandlerSettings s;
  s.bootstrap_client_key = kKey;
  s.reply_timeout = 1s;
  Start(s, sim.Address());
  for (const char* body : {R"({"model":"echo","sim_fault":"stall"})", R"({"model":"echo","stream":true,"sim_fault":"stall"})"}) {
    SCOPED_TRACE(body);
    const auto started = std::chrono::steady_clock::now();
    auto r = Complete(body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "timeout");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  }
  // The connection itself was never at fault: the next request is answered on the same one.
  EXPECT_EQ(Complete(kWhole).status, 200);
  EXPECT_EQ(Sessions(sim.proc->Output()).size(), 1u) << sim.proc->Output();
  EXPECT_EQ(RelayedRequests(sim.proc->Output()), 3u) << sim.proc->Output();
}

TEST_F(HandlerTest, RefusedDialsAnswerDefinitelyAndTheGatewayIsReachedOnceItListens) {
  const int port = UnusedPort();
  HandlerSettings s;
  s.bootstrap_client_key = kKey;
  agent_settings.connect_timeout = 1s;
  Start(s, "ws://127.0.0.1:" + std::to_string(port) + "/");
  auto r = Complete(kWhole);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "connection not available");

  // The client went on dialling with back-off; once the gateway is there a request gets through
  // within the longest wait the back-off can have reached by then.
  testing::Simulator sim({"--chunks", "3"}, port);
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  testing::Reply answer;
  while (std::chrono::steady_clock::now() < deadline) {
    answer = Complete(kWhole);
    if (answer.status == 200) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_NE(answer.body.find("are you there"), std::string::npos) << answer.body;
}

TEST_F(HandlerTest, AGatewayCertificateForAnotherHostIsNeverTrusted) {
  const auto dir = std::filesystem::temp_directory_path() / ("pellorand-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=gateway.test "
                           "-addext subjectAltName=DNS:gateway.test -keyout " + key + " -out " + cert +
                           " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0) << "openssl could not make the test certificate";

  testing::Simulator sim({"--chunks", "3", "--tls-cert", cert, "--tls-key", key});
  HandlerSettings s;
  s.bootstrap_client_key = kKey;
  // The certificate is its own authority and is trusted: only the host name is wrong.
  agent_settings.ca_file = cert;
  agent_settings.connect_timeout = 1s;
  Start(s, "wss://127.0.0.1:" + std::to_string(sim.WsPort()) + "/");
  auto r = Complete(kWhole);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "connection not available");
  EXPECT_EQ(RelayedRequests(sim.proc->Output()), 0u) << sim.proc->Output();
  EXPECT_NE(logger->Text().find("certificate verify failed"), std::string::npos) << logger->Text();
  std::filesystem::remove_all(dir);
}

// A request as a client library would send it, on a connection the test can then reset or half-close.
void SendCompletion(testing::Client& caller, std::string_view body) {
  ASSERT_TRUE(caller.Request("POST", "/v1/chat/completions", std::string(body),
                             "Content-Type: application/json\r\nAuthorization: Bearer " + std::string(kKey) + "\r\n"));
}

// A caller that walks away gives back its place in the admission at once: with room for one
// request only, the next caller is answered long before the first one's deadline.
TEST_F(HandlerTest, ACallerWhoLeavesFreesItsPlaceAtOnce) {
  testing::Simulator sim({"--chunks", "3"});
  HandlerSettings s;
  s.bootstrap_client_key = kKey;
  s.max_in_flight = 1;
  s.reply_timeout = 60s;
  Start(s, sim.Address());
  for (const char* body : {R"({"model":"echo","sim_fault":"stall"})", R"({"model":"echo","stream":true,"sim_fault":"stall"})"}) {
    SCOPED_TRACE(body);
    const auto relayed = RelayedRequests(sim.proc->Output());
    testing::Client caller(static_cast<std::uint16_t>(port));
    SendCompletion(caller, body);
    // Leaves once its request is at the gateway, holding the only place.
    testing::Eventually([&] { return RelayedRequests(sim.proc->Output()) > relayed; });
    caller.Reset();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Complete(kWhole).status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
}

// A caller that shuts down its sending side once the request is out (as `nc -N` does) cannot be told
// from one that has left: its request gives back its place at once, and it still reads a definite
// end, never a hang.
TEST_F(HandlerTest, AHalfClosedCallerIsTakenAsGoneAndGetsADefiniteEnd) {
  testing::Simulator sim({"--chunks", "3", "--latency-ms", "300"});
  HandlerSettings s;
  s.bootstrap_client_key = kKey;
  Start(s, sim.Address());
  for (const char* body :
       {kWhole, R"({"model":"echo","stream":true,"messages":[{"role":"user","content":"are you there"}]})"}) {
    SCOPED_TRACE(body);
    testing::Client caller(static_cast<std::uint16_t>(port));
    SendCompletion(caller, body);
    caller.ShutdownWrite();
    const auto reply = caller.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400) << reply->body;
    EXPECT_EQ(reply->body, "client disconnected");
    EXPECT_TRUE(caller.PeerClosed());
  }
}

}  // namespace
}  // namespace pellorand::handler
