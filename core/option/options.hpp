#pragma once
// Start-up options: a record of named command-line options ("--log.level debug", "--http.cors").
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/logging/rotating.hpp"
#include "core/utils/error.hpp"

namespace pellorand::option {

struct HttpOptions {
  std::string Path;
  std::string Address = "0.0.0.0";
  std::int64_t Port = 8080;
  bool Cors = false;
  bool Trace = false;
  std::int64_t IdleTimeout = 0;   // seconds
  std::int64_t ReadTimeout = 0;   // seconds
  std::int64_t WriteTimeout = 0;  // seconds
};

// The request history (an SQLite file of one record per relayed call).
struct HistoryOptions {
  std::string Path = "data/requests.db";
  bool Off = false;
  std::int64_t Days = 30;
  std::int64_t Max = 100000;
};

struct Options {
  std::string Application;
  std::string Profile;
  std::string ConfigFile;
  logging::LogOptions Log;
  HttpOptions Http;
  bool Version = false;
  // -h/--help: the options and their meaning instead of starting (InfoRequest answers it).
  bool Help = false;
  // Run the local service without a window.
  bool Headless = false;
  // Windows: a console window of the program's own for its output (main acts on it before parsing).
  bool Console = false;
  // --ui window|browser|none: where the page is shown; empty: the best there is (a window, else the
  // person's browser where there is a desktop, else nowhere).
  std::string Ui;
  // --autostart: started with the person's session, which opens no page (the tray offers it).
  bool Autostart = false;
  // --start-with-session on|off: sets whether the session starts the program, and ends.
  std::string StartWithSession;
  // A model list on disk loaded after the embedded one (a headless program has no page to add models).
  std::string ModelsFile;
  HistoryOptions History;
  // The model names that a person's tools ask for, mapped to their own models.
  std::string NamesPath = "data/model_names.json";
  // What the page last handed over (the login, the enabled keys' digests), for the next start.
  std::string SessionPath = "data/session.json";
  // --requests [N]: print the newest N records of the history and end; -1 when not asked.
  std::int64_t Requests = -1;
  // --format table|jsonl|csv and --since TIME: how --requests prints, and from when ("" for any).
  std::string RequestsFormat = "table";
  std::string Since;
};

// A sub-command: runs with the arguments left after its name.
using Command = std::function<Error(const std::vector<std::string>& args)>;

class Parser;

// A new record and the process's parser over it; also sets the line prefix of the process logger
// (local date, time, source file and line).
std::shared_ptr<Options> NewOptions();

// Parses args (without the program name) into the record made by NewOptions. On a parser error
// writes "Fault: \n", the parser's message and "\n" to standard output and returns the error.
// A missing required option while -v/--version is given ends the process with status 0.
Error Parse(const std::vector<std::string>& args);

void AddCommand(const std::string& name, Command command);

// What -h/--help or --version named before any "--" asks to print instead of starting the
// program: the options with their meaning (help wins), or "pellorand VERSION (REVISION)\n".
// Looked at before anything else starts, so that neither opens a window or a log.
std::optional<std::string> InfoRequest(const std::vector<std::string>& args);

// Whether args name the option (alone or as "--name=value") before any "--".
bool Given(const std::vector<std::string>& args, std::string_view name);

// args with the relative values of the options that name files (--models, --history.path,
// --log.path) made absolute against base, for a program that changes its working folder after
// reading them. Paths are UTF-8, as the program reads them.
std::vector<std::string> AbsolutePaths(std::vector<std::string> args, const std::filesystem::path& base);

}  // namespace pellorand::option
