// gateway-sim: a model gateway that tests and benchmarks can start on loopback.
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "tools/gateway-sim/answers.hpp"
#include "tools/gateway-sim/server.hpp"

// Reads the flags into ServerOptions and runs Serve, whose result becomes the exit status. Flags
// and the model list are checked before any port is opened.
int main(int argc, char** argv) {
  using namespace pellorand::gatewaysim;

  CLI::App app{
      "gateway-sim: a model gateway on 127.0.0.1 for tests and benchmarks.\n"
      "WebSocket: JSON envelopes as binary messages; \"llm\" requests are answered with OpenAI\n"
      "chat-completion objects (streamed as chunk objects when params ask for \"stream\": true)\n"
      "that echo the last user message, \"metric\" requests with the served models' metrics.\n"
      "Offered function \"tools\" (and a \"tool_choice\" that allows one), the model calls the named or\n"
      "first function with arguments made from its schema; after a \"tool\" turn it answers with text\n"
      "that uses the result. Answers carry \"usage\" (streams: when \"stream_options\" ask for it).\n"
      "HTTP: POST /v1/chat/completions gives the same answers directly (SSE when streamed),\n"
      "GET /healthz answers 200."};
  app.footer(
      "A request chooses a fault of its own with the params key \"sim_fault\": drop (close the\n"
      "connection half way through a stream, or before a whole answer), stall (never answer),\n"
      "notjson (send a frame that is not JSON before the answer), oversize (answer with one frame\n"
      "of --oversize-bytes), error (answer with an \"error\" record). Faults apply to \"llm\"\n"
      "requests only; over HTTP, notjson changes nothing.\n"
      "Prints \"gateway-sim listening ws=PORT http=PORT\" once both ports are bound; SIGINT or\n"
      "SIGTERM ends it.");

  // Flags whose values need converting go through the locals below; the others are written
  // straight into opts. Both must stay alive until parsing is done, because the options hold
  // references to them.
  ServerOptions opts;
  std::string models = "sim-model:sim";
  std::string fault = "none";
  int latency_ms = 0;
  int chunk_interval_ms = 0;

  app.add_option("--port", opts.ws_port, "WebSocket port (0 picks a free one)")->capture_default_str();
  app.add_option("--http-port", opts.http_port, "HTTP port (0 picks a free one)")->capture_default_str();
  auto* cert = app.add_option("--tls-cert", opts.tls_cert, "PEM certificate chain: the WebSocket port speaks wss")
                   ->check(CLI::ExistingFile);
  auto* key = app.add_option("--tls-key", opts.tls_key, "PEM private key of --tls-cert")->check(CLI::ExistingFile);
  // Each option needs the other, so giving just one of them is a parse error.
  cert->needs(key);
  key->needs(cert);
  // Only metric replies use this list; an "llm" request may name any model.
  app.add_option("--models", models, "models served, reported by \"metric\": name:provider,...")
      ->capture_default_str();
  app.add_option("--gateway-name", opts.answers.gateway, "the \"gateway\" of metric replies")->capture_default_str();
  app.add_option("--chunks", opts.answers.chunks,
                 "content chunks of a streamed answer, before the closing chunk (0: one per word); also "
                 "the argument pieces of a streamed tool call (0: three)")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  // The first reply waits for the latency instead. With a latency of 100 and an interval of 20,
  // the last of five replies leaves after about 100 + 4 * 20 = 180 ms.
  app.add_option("--chunk-interval-ms", chunk_interval_ms, "pause between the replies of a stream")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--latency-ms", latency_ms, "pause before the first reply of each request (also the reported latency)")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  // "refuse" acts when a connection is accepted, before there is a request to answer, so it has no
  // Fault value and is split off after parsing.
  app.add_option("--fault", fault,
                 "fault for every \"llm\" request without a \"sim_fault\" of its own; refuse closes every "
                 "WebSocket connection before its handshake")
      ->check(CLI::IsMember({"none", "drop", "stall", "notjson", "oversize", "error", "refuse"}))
      ->capture_default_str();
  app.add_option("--oversize-bytes", opts.answers.oversize_bytes, "size of the oversize fault's frame")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--threads", opts.threads, "threads running the network")->check(CLI::Range(1, 64))->capture_default_str();
  app.add_flag("--quiet", opts.quiet, "no line per request on standard error");

  // Returns from main on a parse error and also after printing the help text.
  CLI11_PARSE(app, argc, argv);

  auto served = ParseModels(models);
  if (!served) {
    std::fprintf(stderr, "gateway-sim: --models: %s\n", served.error().Text().c_str());
    return 1;
  }
  opts.answers.models = std::move(served).value();
  opts.refuse = fault == "refuse";
  // The dereference relies on the IsMember list above: every name there except "refuse" must also
  // be known to ParseFault. A name added only to that list would dereference an empty optional.
  if (!opts.refuse) opts.answers.fault = *ParseFault(fault);
  opts.latency = std::chrono::milliseconds(latency_ms);
  opts.chunk_interval = std::chrono::milliseconds(chunk_interval_ms);
  // The same number sets the real pause and the latency that metric replies report.
  opts.answers.latency_ms = latency_ms;
  return Serve(opts);
}
