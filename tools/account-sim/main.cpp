// account-sim: the remote account and statistics services of the page, simulated on loopback for
// tests and for trying the program without the real services.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "core/utils/json.hpp"
#include "tools/account-sim/server.hpp"
#include "tools/account-sim/store.hpp"

// Runs in one of three modes: two print modes that write a list and return, and serving, which
// blocks inside Serve until a stop signal. The print modes write just their list to standard
// output, so a shell can capture it directly.
int main(int argc, char** argv) {
  using namespace pellorand::accountsim;

  CLI::App app{
      "account-sim: the account service and the statistics service of the page, on 127.0.0.1,\n"
      "both under the base URL http://127.0.0.1:PORT/api. A TEST TOOL: the graphic code is\n"
      "always 1234 and the SMS code always 123456, so anyone may log in as any phone number.\n"
      "State (users, chosen models, keys, public/private choice) lives in memory only.\n"
      "The market's models are all served by the gateway given with --gateway; start\n"
      "gateway-sim with --models \"$(account-sim --print-gateway-models)\" so that it knows them."};
  app.footer(
      "Prints \"account-sim listening port=PORT\" once the port is bound; SIGINT or SIGTERM ends it.\n"
      "A token (answer header \"jwt\" of /system/phoneLogin) is sent back in the request header\n"
      "\"jwt\"; calls under /user and the statistics calls answer 401 without a known one.");

  ServeOptions opts;
  bool print_gateway_models = false;
  bool print_model_list = false;
  app.add_option("--port", opts.port, "port on 127.0.0.1 (0 picks a free one)")->capture_default_str();
  app.add_option("--gateway", opts.gateway, "WebSocket address of the gateway, e.g. ws://127.0.0.1:PORT/");
  app.add_flag("--print-gateway-models", print_gateway_models,
               "print the market as gateway-sim's --models list (name:provider,...) and exit");
  app.add_flag("--print-model-list", print_model_list,
               "print the public models as the program's model list file (needs --gateway) and exit");
  app.add_flag("--quiet", opts.quiet, "no line per request on standard error");
  // On --help or a bad option this macro returns from main, so the code below sees parsed options
  // only.
  CLI11_PARSE(app, argc, argv);

  // Comes before the address check, so this mode works without --gateway. GatewayModels reads only
  // names and providers, so the address and time given here never reach the output.
  if (print_gateway_models) {
    std::printf("%s\n", GatewayModels(SeedMarket("", 0)).c_str());
    return 0;
  }
  // An omitted --gateway leaves the text empty and is refused here too. Just the scheme is
  // checked; the rest of the address is not parsed.
  if (!opts.gateway.starts_with("ws://") && !opts.gateway.starts_with("wss://")) {
    std::fprintf(stderr, "account-sim: --gateway must be a ws:// or wss:// address\n");
    return 1;
  }
  // The fixed time of 0 keeps the printed list identical from run to run for one gateway address.
  if (print_model_list) {
    auto text = pellorand::json::Encode(PublicModelList(SeedMarket(opts.gateway, 0)));
    if (!text) {
      std::fprintf(stderr, "account-sim: %s\n", text.error().Text().c_str());
      return 1;
    }
    std::printf("%s\n", text->c_str());
    return 0;
  }
  return Serve(opts);
}
