/*
 * Turns the command line into an Options record through one CLI11 parser kept for the process.
 * NewOptions makes the record and binds the parser to it, AddCommand then registers sub-commands,
 * and Parse fills the record in place, so the calls must come in that order. InfoRequest, Given
 * and AbsolutePaths scan the raw argument list instead and need no parser. Define holds the option
 * table for both the parser and the help text, so an option added there reaches both.
 */
#include "core/option/options.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "core/logging/process_log.hpp"
#include "core/option/version.hpp"

namespace pellorand::option {

class Parser {
 public:
  explicit Parser(std::shared_ptr<Options> record) : record(std::move(record)) {}
  // CLI11 writes through references into this record, so the parser shares its ownership; declared
  // before app, it is also destroyed after it.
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

// Options the help leaves out: the program's fixed arguments replace what the command line gives
// them, and the configuration replaces the listening address and port.
constexpr std::array<const char*, 6> kNotForUsers = {"--application", "--profile",      "--config",
                                                     "--log.level",   "--http.address", "--http.port"};

// The options that name files, whose relative values AbsolutePaths resolves.
constexpr std::array<std::string_view, 5> kPathOptions = {"--models", "--history.path", "--log.path", "--names.path",
                                                          "--session.path"};

// Binds options to fields of o by reference: o must outlive app, and a field whose option is not
// given keeps its struct's default.
void Define(CLI::App& app, Options& o) {
  // -h/--help is a plain flag: InfoRequest answers it before the program starts.
  app.set_help_flag();
  // Unknown arguments are kept as leftovers instead of failing the parse; AddCommand passes them
  // to its command.
  app.allow_extras();
  // Fixed arguments appended after the command line must win; every value is still checked.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  // The absence of any of these three is what Parse catches as a RequiredError; the other options
  // fall back on the record's defaults.
  app.add_option("--application", o.Application, "Application name for startup")->required();
  app.add_option("--profile", o.Profile, " Profile for startup")->required();
  app.add_option("--config", o.ConfigFile, "Config file for startup")->required();
  // Before the groups, so that the help shows these first.
  app.add_flag("-v,--version", o.Version, "Show the program version");
  // Possible only because the built-in help flag, which owns the same names, was removed above;
  // otherwise CLI11 throws OptionAlreadyAdded.
  app.add_flag("-h,--help", o.Help, "Show these options and their meaning");
  app.add_flag("--headless", o.Headless, "Run the local service without a window");
  app.add_flag("--autostart", o.Autostart, "Started with your session: open no page");
  // The check runs only on a value that was given, so the field's empty default stays distinct
  // from both "on" and "off".
  app.add_option("--start-with-session", o.StartWithSession, "Start pellorand with your session (on) or not (off), and end")
      ->check(CLI::IsMember({"on", "off"}));
  app.add_flag("--console", o.Console, "Windows: show the program's output in a console window of its own");
  app.add_option("--models", o.ModelsFile, "Model list file loaded at start-up");
  app.add_option("--names.path", o.NamesPath, "File of the model names for your tools (set on the page)");
  app.add_option("--session.path", o.SessionPath,
                 "File of your login and your enabled keys' digests, for the local API before the page opens");

  // log.path is required, and its default always satisfies that.
  app.add_option("--log.path", o.Log.Path, "Sets the path to log file")->group("log");
  // IsMember compares exactly, case included: "debug" passes and "DEBUG" is a parse error.
  app.add_option("--log.level", o.Log.Level, "Sets the log level")
      ->check(CLI::IsMember({"info", "warn", "error", "debug", "trace"}))
      ->group("log");
  app.add_option("--log.format", o.Log.Format, "Sets the log format")->check(CLI::IsMember({"text", "json"}))->group("log");
  app.add_option("--log.rotate", o.Log.Rotate, "Rotates the log")->check(CLI::IsMember({"day", "hour"}))->group("log");

  // The group names are keys that HelpText looks up in kGroupTitles; one without an entry there
  // would head its options under its raw name.
  app.add_option("--http.path", o.Http.Path, "Path for the HTTP server context")->group("http");
  app.add_option("--http.address", o.Http.Address, "Address for the HTTP server listening")->group("http");
  app.add_option("--http.port", o.Http.Port, "Port for the HTTP server listening")->group("http");
  app.add_flag("--http.cors", o.Http.Cors, "Support CORS access")->group("http");
  app.add_flag("--http.trace", o.Http.Trace, "Trace HTTP requests")->group("http");
  app.add_option("--http.idle", o.Http.IdleTimeout, "Timeout (in seconds) for idle connection")->group("http");
  app.add_option("--http.read", o.Http.ReadTimeout, "Timeout (in seconds) for reading client request")->group("http");
  app.add_option("--http.write", o.Http.WriteTimeout, "Timeout (in seconds) for writing to client request")
      ->group("http");

  app.add_option("--ui", o.Ui, "Show the page in a window, in the browser, or not at all")
      ->check(CLI::IsMember({"window", "browser", "none"}));

  app.add_option("--history.path", o.History.Path, "File of the request history")->group("history");
  app.add_flag("--history.off", o.History.Off, "Keep no request history")->group("history");
  // Zero has to pass the check here and for --history.max, since it means no limit.
  app.add_option("--history.days", o.History.Days, "Days a request record is kept (0: no limit)")
      ->check(CLI::NonNegativeNumber)
      ->group("history");
  app.add_option("--history.max", o.History.Max, "Request records kept at most (0: no limit)")
      ->check(CLI::NonNegativeNumber)
      ->group("history");
  // Three outcomes: absent leaves -1, "--requests" alone takes the default string and gives 20,
  // "--requests 5" gives 5. As the check refuses zero and negatives, -1 can only mean not asked.
  app.add_option("--requests", o.Requests, "Print the newest N request records and end")
      ->expected(0, 1)
      ->default_str("20")
      ->check(CLI::PositiveNumber)
      ->group("history");
  app.add_option("--format", o.RequestsFormat, "How --requests prints: table, jsonl (one JSON record a line) or csv")
      ->check(CLI::IsMember({"table", "jsonl", "csv"}))
      ->group("history");
  // Kept as typed: no check is attached, so Parse accepts any text here and the reader of the
  // field has to interpret it.
  app.add_option("--since", o.Since,
                 "With --requests: only records from then on: a time ago (30m, 12h, 7d) or a local date and time "
                 "(2026-12-01, 2026-12-01T08:30)")
      ->group("history");
}

// A format string whose {} takes VersionText() in HelpText; a literal brace added to this text
// must be doubled.
constexpr const char* kAbout =
    "pellorand {}\n"
    "An OpenAI-compatible local API (http://127.0.0.1:8833/v1) to the language models of remote\n"
    "gateways, and a window to log in, choose models and manage client keys.\n";

// The help's headings of the option groups.
constexpr std::array<std::pair<std::string_view, const char*>, 3> kGroupTitles = {
    {{"log", "Log files"}, {"http", "Local API"}, {"history", "Request history"}}};

// Goes to the footer without passing through fmt, so unlike kAbout it may hold single braces.
constexpr const char* kEnvironmentAndFiles = R"(Environment:
  PELLORAND_CLIENT_KEY        a client key accepted from the start, even with no user logged in
  PELLORAND_USER_ID, PELLORAND_USER_TOKEN
                              the user's identity before the page logs in
  PELLORAND_HTTP_PORT         listen on this port instead of 8833
  PELLORAND_ACCOUNT_URL, PELLORAND_STATS_URL
                              base URLs of the account and statistics services the page calls
  PELLORAND_CA_FILE           a PEM file of the authorities trusted instead of the system's for
                              wss:// gateways and, with the page in a browser, https:// services
  PELLORAND_BROWSER           a command that opens the page in a browser instead of the default
                              one; the page's address is added as its last argument
  PELLORAND_UI_PORT           the page's port with the page in a browser, instead of 8834 (0: any
                              free one)
  PELLORAND_LIMITS            shorter timings and bounds, for tests: name=number,...
  Also read: HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR and XDG_STATE_HOME (the data folder and the
  private one), XDG_CONFIG_HOME (the autostart entry), XDG_DOWNLOAD_DIR (where the page's exports
  go, else ~/Downloads), DISPLAY and WAYLAND_DISPLAY (whether a window or a browser can open), and
  LOCALAPPDATA on Windows.

Files:
  logs/user-agent.log, logs/user-agent_trace.log, data/requests.db (the request history),
  data/model_names.json (the model names for your tools), data/session.json (your login, your
  models and your enabled keys' SHA-256 digests, so that the local API serves your keys after a
  restart; removed when you log out), under the working folder; an installed pellorand works in the user's data folder,
  ~/.local/share/pellorand ($XDG_DATA_HOME/pellorand) on Linux and %LOCALAPPDATA%\pellorand on
  Windows, unless --log.path is given. Starting with the session: ~/.config/autostart/pellorand.desktop
  ($XDG_CONFIG_HOME/autostart) on Linux, the Run value "pellorand" of the user's registry on Windows.)";

// Builds a throwaway parser over a throwaway record, so it works before NewOptions and its
// regrouping leaves g_parser alone. Each name in kNotForUsers must be one that Define adds, or
// get_option throws.
std::string HelpText() {
  Options record;
  CLI::App app(fmt::format(kAbout, VersionText()), "pellorand");
  Define(app, record);
  // An option without a group is left out of the help; the parser's messages need the group.
  for (const char* name : kNotForUsers) app.get_option(name)->group("");
  // Swaps the short group keys for headings: --log.path moves from "log" to "Log files". Options
  // hidden above now have an empty group, match no key and stay hidden.
  for (auto* opt : app.get_options()) {
    for (const auto& [group, title] : kGroupTitles) {
      if (opt->get_group() == group) opt->group(title);
    }
  }
  app.footer(kEnvironmentAndFiles);
  return app.help();
}

// The arguments before the first "--", the ones options are read from.
std::vector<std::string>::const_iterator OptionsEnd(const std::vector<std::string>& args) {
  // Without a "--" this is args.end(), so the whole list counts as options.
  return std::find(args.begin(), args.end(), "--");
}

// Whether arg is the option with its value in the same argument, "--name=value".
bool HasInlineValue(std::string_view arg, std::string_view name) {
  // The size test comes first so that the index stays in range. "--log.path=x" matches --log.path,
  // while "--log.paths=x" does not, because an "s" stands where "=" must be.
  return arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=';
}

// Prints the parser's message and returns it as an Error. The flush gets it out even if the
// process then ends abruptly.
Error Fault(const CLI::ParseError& e) {
  const auto out = fmt::format("Fault: \n{}\n", e.what());
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return Error(e.what());
}

}  // namespace

// A second call replaces the parser together with its registered commands; the earlier record
// stays valid for its holders, but Parse no longer fills it.
std::shared_ptr<Options> NewOptions() {
  logging::SetProcessLogFlags(logging::kLogDate | logging::kLogTime | logging::kLogShortFile);
  auto record = std::make_shared<Options>();
  auto parser = std::make_unique<Parser>(record);
  Define(parser->app, *record);
  // Published only once fully defined, so an exception from Define leaves the previous parser in
  // place.
  g_parser = std::move(parser);
  return record;
}

Error Parse(const std::vector<std::string>& args) {
  if (!g_parser) return Error("no options parser: NewOptions was not called");
  // The parser takes the arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    // Also runs the callback of a named sub-command before it returns, so a command's failure
    // surfaces in the handlers below.
    g_parser->app.parse(reversed);
    return {};
  } catch (const CLI::RequiredError& e) {
    // RequiredError derives from ParseError, so its handler must stay first or this exit would
    // never be reached. CLI11 stores the given values before it checks for required ones, so
    // Version is already set.
    if (g_parser->record->Version) logging::Exit(0);
    return Fault(e);
  } catch (const CLI::ParseError& e) {
    // Other bad input, such as a value its check refuses.
    return Fault(e);
  } catch (const std::exception& e) {
    // CommandFailure is a runtime_error and no ParseError, so a failed sub-command ends here too.
    // Nothing is returned afterwards: Fatal must not return.
    logging::Fatal(fmt::format("Unknown error: {}", e.what()));
  }
}

void AddCommand(const std::string& name, Command command) {
  if (!g_parser) return;  // nothing to register with before NewOptions
  auto* root = &g_parser->app;
  try {
    // Registering a name twice makes CLI11 throw, which ends in the Fatal below.
    auto* sub = root->add_subcommand(name, "");
    sub->allow_extras();
    // Options of the program stay valid after the command's name.
    sub->fallthrough();
    // The raw root pointer is good for as long as the callback, since the App it points to owns
    // both. Leftovers are read from root because fallthrough hands it what the sub-command does
    // not recognise.
    sub->callback([root, command = std::move(command)] {
      if (auto err = command(root->remaining())) throw CommandFailure(err.Text());
    });
  } catch (const CLI::Error& e) {
    logging::Fatal(fmt::format("add command {}: {}", name, e.what()));
  }
}

// Scans the arguments rather than parsing them, so the required options may be missing and no
// parser need exist. An empty result means the program should start as usual.
std::optional<std::string> InfoRequest(const std::vector<std::string>& args) {
  const auto end = OptionsEnd(args);
  const auto named = [&](std::string_view a, std::string_view b) {
    return std::any_of(args.begin(), end, [&](const std::string& arg) { return arg == a || arg == b; });
  };
  if (named("-h", "--help")) return HelpText();
  // The short -v has no visible effect: only the long name prints the version.
  if (named("--version", "--version")) return fmt::format("pellorand {}\n", VersionText());
  return std::nullopt;
}

// Tells an option that was typed from one left at its default, which the parsed record alone
// cannot show.
bool Given(const std::vector<std::string>& args, std::string_view name) {
  return std::any_of(args.begin(), OptionsEnd(args), [&](const std::string& arg) {
    return arg == name || HasInlineValue(arg, name);
  });
}

// Works on its own copy and returns it for parsing. Only values present in args are resolved; the
// record's relative defaults are not touched.
std::vector<std::string> AbsolutePaths(std::vector<std::string> args, const std::filesystem::path& base) {
  const auto absolute = [&](std::string& value) {
    // Going through char8_t makes the path read the bytes as UTF-8 on every platform; from plain
    // char, Windows would use its narrow code page.
    const std::filesystem::path p(std::u8string(value.begin(), value.end()));
    // An empty value must stay empty, because joining it would yield base itself.
    if (value.empty() || p.is_absolute()) return;
    // Normalises the text without touching the disk, so the file need not exist: base /home/u with
    // ../x.json gives /home/x.json.
    const auto joined = (base / p).lexically_normal().u8string();
    value.assign(joined.begin(), joined.end());
  };
  // An index computed once stays right, since the loop rewrites elements but never adds or removes
  // one.
  const auto end = static_cast<std::size_t>(OptionsEnd(args) - args.begin());
  for (std::size_t i = 0; i < end; ++i) {
    for (const auto name : kPathOptions) {
      // A name that comes last before "--" has no value to resolve, hence the bound.
      if (args[i] == name && i + 1 < end) {
        // The increment also steps over the value, so it is not examined as an option name itself.
        absolute(args[++i]);
        break;
      }
      if (HasInlineValue(args[i], name)) {
        // The extra 1 skips the "=": for "--log.path=logs" the name has 10 characters, so the
        // value starts at 11. With base /w the argument becomes "--log.path=/w/logs".
        std::string value = args[i].substr(name.size() + 1);
        absolute(value);
        args[i] = fmt::format("{}={}", name, value);
        break;
      }
    }
  }
  return args;
}

}  // namespace pellorand::option
