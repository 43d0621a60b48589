#include "core/option/options.hpp"

#include <cstdio>
#include <stdexcept>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "core/logging/process_log.hpp"

namespace pellorand::option {

class Parser {
 public:
  explicit Parser(std::shared_ptr<Options> record) : record(std::move(record)) {}
  std::shared_ptr<Options> record;
  CLI::App app;
};

namespace {

// One parser per process, made by NewOptions and used by Parse and AddCommand at start-up.
std::unique_ptr<Parser> g_parser;

// A sub-command's own failure, carried out of the parser's callback.
class CommandFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void Define(CLI::App& app, Options& o) {
  app.set_help_flag();
  app.allow_extras();
  // Fixed arguments appended after the command line must win; every value is still checked.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  app.add_option("--application", o.Application, "Application name for startup")->required();
  app.add_option("--profile", o.Profile, " Profile for startup")->required();
  app.add_option("--config", o.ConfigFile, "Config file for startup")->required();

  // log.path is required, and its default always satisfies that.
  app.add_option("--log.path", o.Log.Path, "Sets the path to log file")->group("log");
  app.add_option("--log.level", o.Log.Level, "Sets the log level")
      ->check(CLI::IsMember({"info", "warn", "error", "debug", "trace"}))
      ->group("log");
  app.add_option("--log.format", o.Log.Format, "Sets the log format")->check(CLI::IsMember({"text", "json"}))->group("log");
  app.add_option("--log.rotate", o.Log.Rotate, "Rotates the log")->check(CLI::IsMember({"day", "hour"}))->group("log");

  app.add_option("--http.path", o.Http.Path, "Path for the HTTP server context")->group("http");
  app.add_option("--http.address", o.Http.Address, "Address for the HTTP server listening")->group("http");
  app.add_option("--http.port", o.Http.Port, "Port for the HTTP server listening")->group("http");
  app.add_flag("--http.cors", o.Http.Cors, "Support CORS access")->group("http");
  app.add_flag("--http.trace", o.Http.Trace, "Trace HTTP requests")->group("http");
  app.add_option("--http.idle", o.Http.IdleTimeout, "Timeout (in seconds) for idle connection")->group("http");
  app.add_option("--http.read", o.Http.ReadTimeout, "Timeout (in seconds) for reading client request")->group("http");
  app.add_option("--http.write", o.Http.WriteTimeout, "Timeout (in seconds) for writing to client request")
      ->group("http");

  app.add_flag("-v,--version", o.Version, "Show the program version");
  app.add_flag("--headless", o.Headless, "Run the local service without a window");
  app.add_option("--models", o.ModelsFile, "Model list file loaded at start-up");

  app.add_option("--history.path", o.History.Path, "File of the request history")->group("history");
  app.add_flag("--history.off", o.History.Off, "Keep no request history")->group("history");
  app.add_option("--history.days", o.History.Days, "Days a request record is kept (0: no limit)")
      ->check(CLI::NonNegativeNumber)
      ->group("history");
  app.add_option("--history.max", o.History.Max, "Request records kept at most (0: no limit)")
      ->check(CLI::NonNegativeNumber)
      ->group("history");
  app.add_option("--requests", o.Requests, "Print the newest N request records and end")
      ->expected(0, 1)
      ->default_str("20")
      ->check(CLI::PositiveNumber)
      ->group("history");
}

Error Fault(const CLI::ParseError& e) {
  const auto out = fmt::format("Fault: \n{}\n", e.what());
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return Error(e.what());
}

}  // namespace

std::shared_ptr<Options> NewOptions() {
  logging::SetProcessLogFlags(logging::kLogDate | logging::kLogTime | logging::kLogShortFile);
  auto record = std::make_shared<Options>();
  auto parser = std::make_unique<Parser>(record);
  Define(parser->app, *record);
  g_parser = std::move(parser);
  return record;
}

Error Parse(const std::vector<std::string>& args) {
  if (!g_parser) return Error("no options parser: NewOptions was not called");
  // The parser takes the arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    g_parser->app.parse(reversed);
    return {};
  } catch (const CLI::RequiredError& e) {
    if (g_parser->record->Version) logging::Exit(0);
    return Fault(e);
  } catch (const CLI::ParseError& e) {
    return Fault(e);
  } catch (const std::exception& e) {
    logging::Fatal(fmt::format("Unknown error: {}", e.what()));
  }
}

void AddCommand(const std::string& name, Command command) {
  if (!g_parser) return;  // nothing to register with before NewOptions
  auto* root = &g_parser->app;
  try {
    auto* sub = root->add_subcommand(name, "");
    sub->allow_extras();
    // Options of the program stay valid after the command's name.
    sub->fallthrough();
    sub->callback([root, command = std::move(command)] {
      if (auto err = command(root->remaining())) throw CommandFailure(err.Text());
    });
  } catch (const CLI::Error& e) {
    logging::Fatal(fmt::format("add command {}: {}", name, e.what()));
  }
}

}  // namespace pellorand::option
