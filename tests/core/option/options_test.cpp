/*
 * Checks command line handling from raw argument lists to filled options, printed faults and
 * process exits. NewOptions has to come before Parse: Parse receives only the arguments, and its
 * results are read through the pointer NewOptions handed back. Ordinary parses go through
 * ParseArgs, with WithFixed adding the trailing options of a real start, while paths that end the
 * process run in death tests. The remaining tests call InfoRequest, Given and AbsolutePaths
 * directly on argument lists, and compare the help text with the environment variables found by
 * scanning the sources.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>

#include "core/logging/process_log.hpp"
#include "core/option/options.hpp"
#include "core/option/version.hpp"

namespace pellorand::option {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Args = std::vector<std::string>;

// What the start-up sequence appends to every command line.
const Args kFixed = {"--application", "user-agent", "--config", "embed://config/user_agent.toml",
                     "--profile",     "dev",        "--log.level", "info"};

// The fixed options go last, so they override the same options in args, and an option left without
// a value at the end of args would be followed by "--application". Tests that need either effect
// gone spell out their list instead.
Args WithFixed(Args args) {
  args.insert(args.end(), kFixed.begin(), kFixed.end());
  return args;
}

struct Parsed {
  // Taken before the parse and read after it; Parse fills the object this points to.
  std::shared_ptr<Options> options;
  Error err;
  std::string out;  // standard output during the parse
};

// The capture starts after NewOptions, so out holds only what Parse itself prints. Nothing may
// return between starting and ending the capture, or standard output would stay redirected for
// later tests.
Parsed ParseArgs(const Args& args) {
  Parsed p;
  p.options = NewOptions();
  ::testing::internal::CaptureStdout();
  p.err = Parse(args);
  p.out = ::testing::internal::GetCapturedStdout();
  return p;
}

TEST(Options, FixedArgumentsAloneGiveTheDefaults) {
  const auto p = ParseArgs(kFixed);
  ASSERT_FALSE(p.err) << p.err.Text();
  EXPECT_EQ(p.out, "");
  const auto& o = *p.options;
  EXPECT_EQ(o.Application, "user-agent");
  EXPECT_EQ(o.Profile, "dev");
  EXPECT_EQ(o.ConfigFile, "embed://config/user_agent.toml");
  EXPECT_EQ(o.Log.Path, "logs");
  EXPECT_EQ(o.Log.Level, "info");
  EXPECT_EQ(o.Log.Format, "text");
  EXPECT_EQ(o.Log.Rotate, "day");
  EXPECT_EQ(o.Http.Path, "");
  EXPECT_EQ(o.Http.Address, "0.0.0.0");
  EXPECT_EQ(o.Http.Port, 8080);
  // Joined with ||, so a single flag that defaults to true fails the check.
  EXPECT_FALSE(o.Http.Cors || o.Http.Trace || o.Version || o.Headless);
  EXPECT_EQ(o.Http.IdleTimeout, 0);
  EXPECT_EQ(o.Http.ReadTimeout, 0);
  EXPECT_EQ(o.Http.WriteTimeout, 0);
  EXPECT_EQ(o.ModelsFile, "");
}

// Mixes "--name value" with "--name=value", and flags that take no value. The fixed options follow
// "-v" and set none of the values checked here.
TEST(Options, EveryOptionIsReadInBothForms) {
  const auto p = ParseArgs(WithFixed({"--log.path", "/var/log/pr", "--log.format=json", "--log.rotate", "hour",
                                "--http.path=/api", "--http.address", "127.0.0.1", "--http.port", "9000000000",
                                "--http.cors", "--http.trace", "--http.idle=30", "--http.read", "10", "--http.write",
                                "-5", "--headless", "--models", "models.json", "-v"}));
  ASSERT_FALSE(p.err) << p.err.Text();
  const auto& o = *p.options;
  EXPECT_EQ(o.Log.Path, "/var/log/pr");
  EXPECT_EQ(o.Log.Format, "json");
  EXPECT_EQ(o.Log.Rotate, "hour");
  EXPECT_EQ(o.Http.Path, "/api");
  EXPECT_EQ(o.Http.Address, "127.0.0.1");
  // 9000000000 is above 4294967295, the largest unsigned 32-bit value, so this holds only while
  // the port is parsed and stored in a wider type. The parser does no check against the valid port
  // range.
  EXPECT_EQ(o.Http.Port, 9000000000);
  EXPECT_TRUE(o.Http.Cors && o.Http.Trace && o.Headless && o.Version);
  EXPECT_EQ(o.Http.IdleTimeout, 30);
  EXPECT_EQ(o.Http.ReadTimeout, 10);
  // "-5" begins with a dash yet is taken as the value of --http.write, not as another option.
  EXPECT_EQ(o.Http.WriteTimeout, -5);
  EXPECT_EQ(o.ModelsFile, "models.json");
  EXPECT_EQ(p.out, "");
}

// The test's values stand before the fixed ones: "--application other ... --application
// user-agent" ends as "user-agent". The "=" form of --profile is overridden by the later two-word
// form just the same.
TEST(Options, LaterValueWins) {
  const auto p = ParseArgs(WithFixed({"--application", "other", "--log.level", "trace", "--profile=prod"}));
  ASSERT_FALSE(p.err) << p.err.Text();
  EXPECT_EQ(p.options->Application, "user-agent");
  EXPECT_EQ(p.options->Profile, "dev");
  EXPECT_EQ(p.options->Log.Level, "info");
}

TEST(Options, UnknownOptionsAreIgnored) {
  // The first case gives the unknown option a value of its own. In the second a known option
  // follows it directly and must not be swallowed as its value. The third adds an unknown short
  // option and a stray word.
  const Args cases[] = {
      {"--unknown", "value", "--log.format", "json"},
      {"--unknown", "--log.format", "json"},
      {"--unknown=value", "-x", "--log.format=json", "stray"},
  };
  for (const auto& args : cases) {
    const auto p = ParseArgs(WithFixed(args));
    EXPECT_FALSE(p.err) << args[0] << ": " << p.err.Text();
    EXPECT_EQ(p.options->Log.Format, "json") << args[0];
    EXPECT_EQ(p.out, "");
  }
}

// A failed parse reports twice: the message is printed under "Fault: " and the same text comes
// back as the error.
TEST(Options, ParserErrorsPrintFaultAndReturnTheMessage) {
  struct Case {
    Args args;
    std::string names;  // the option the message is about
  };
  // The list with "verbose" followed by a valid "info" shows that a bad value fails even when a
  // later one would replace it. The --log.path case writes out the required options itself,
  // because WithFixed would put another argument after it and the value would no longer be
  // missing.
  const Case cases[] = {
      {{"--config", "c", "--profile", "p"}, "--application"},
      {WithFixed({"--log.level", "verbose"}), "--log.level"},
      {{"--log.level", "verbose", "--application", "a", "--config", "c", "--profile", "p", "--log.level", "info"},
       "--log.level"},
      {WithFixed({"--log.format", "xml"}), "--log.format"},
      {WithFixed({"--log.rotate", "week"}), "--log.rotate"},
      {WithFixed({"--http.port", "eighty"}), "--http.port"},
      {WithFixed({"--http.idle", "1.5"}), "--http.idle"},
      {{"--application", "a", "--config", "c", "--profile", "p", "--log.path"}, "--log.path"},
      // "--" ends the parse, so the appended options are never seen.
      {WithFixed({"--"}), "--application"},
  };
  for (const auto& c : cases) {
    const auto p = ParseArgs(c.args);
    ASSERT_TRUE(p.err) << c.names;
    EXPECT_THAT(p.err.Text(), HasSubstr(c.names));
    // An exact match, so usage text or a second message printed along with the fault would fail
    // here.
    EXPECT_EQ(p.out, "Fault: \n" + p.err.Text() + "\n");
  }
}

// With -v present, missing required options end the process with code 0 and no output, instead of
// the fault seen in the parser error cases.
TEST(Options, VersionHidesMissingRequiredOptions) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // EXPECT_EXIT matches only standard error, so the child's standard output goes to a file that
  // the parent reads afterwards.
  const auto out = std::filesystem::path(PELLORAND_BINARY_DIR) / "test-tmp" / "option-version.out";
  std::filesystem::create_directories(out.parent_path());
  for (const Args& args : {Args{"-v"}, Args{"--version", "--profile", "p"}}) {
    // Clears what the previous round left, so the check below can't pass or fail on old content.
    std::filesystem::remove(out);
    // If Parse returned, the child would print "not reached" and leave with code 3, failing both
    // the exit code and the file check. "^$" demands that standard error stays empty too.
    EXPECT_EXIT(
        {
          (void)std::freopen(out.string().c_str(), "w", stdout);
          NewOptions();
          (void)Parse(args);
          std::fputs("not reached", stdout);
          std::fflush(stdout);
          std::_Exit(3);
        },
        ::testing::ExitedWithCode(0), "^$");
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "") << args[0];
  }
  std::filesystem::remove(out);
  // A version request does not excuse a bad value.
  const auto bad = ParseArgs({"-v", "--log.level", "loud"});
  // The required options are missing here as well, yet the message starts with --log.level: the
  // bad value is what gets reported.
  EXPECT_THAT(bad.out, HasSubstr("Fault: \n--log.level"));
}

TEST(Options, NewOptionsLocatesProcessLogLines) {
  // The flags are shared by the whole process and an earlier NewOptions may have changed them.
  // Resetting them first makes the check depend on the call below.
  logging::SetProcessLogFlags(logging::kDefaultProcessLogFlags);
  (void)NewOptions();
  EXPECT_EQ(logging::ProcessLogFlags(), logging::kLogDate | logging::kLogTime | logging::kLogShortFile);
}

// The command receives what the parser did not consume: from "a.json --log.format json --zz b" and
// the fixed options, only "a.json", "--zz" and "b" are left, in their order.
TEST(Options, CommandRunsWithTheRemainingArguments) {
  auto options = NewOptions();
  std::vector<std::string> got;
  int runs = 0;
  AddCommand("import", [&](const std::vector<std::string>& args) {
    ++runs;
    got = args;
    return Error();
  });
  // Parse returns an error value that tests true on failure, so EXPECT_FALSE means success.
  EXPECT_FALSE(Parse(WithFixed({"import", "a.json", "--log.format", "json", "--zz", "b"})));
  EXPECT_EQ(runs, 1);
  EXPECT_THAT(got, ::testing::ElementsAre("a.json", "--zz", "b"));
  EXPECT_EQ(options->Log.Format, "json");

  // Without its name the command does not run.
  (void)NewOptions();
  AddCommand("import", [&](const std::vector<std::string>&) {
    ++runs;
    return Error();
  });
  EXPECT_FALSE(Parse(kFixed));
  // Still 1 from the first parse; the second registration shares the counter and would have raised
  // it to 2.
  EXPECT_EQ(runs, 1);
}

// An error returned by the command does not come back from Parse: it is logged to standard error
// and the process exits with 1. The date, time and bare file name in the pattern follow from the
// log flags NewOptions sets.
TEST(Options, CommandFailureIsAnUnknownErrorAndEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        NewOptions();
        AddCommand("import", [](const std::vector<std::string>&) { return Errorf("read {}: denied", "a.json"); });
        (void)Parse(WithFixed({"import"}));
      },
      ::testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} options.cpp:[0-9]+: Unknown error: read a.json: denied\n$");
}

TEST(Version, TextIsTheBuildsVersionAndRevision) {
  // GoogleTest's own expressions differ between platforms; the standard library's do not.
  EXPECT_TRUE(std::regex_match(std::string(VersionNumber()), std::regex(R"(\d+\.\d+\.\d+)"))) << VersionNumber();
  EXPECT_FALSE(SourceRevision().empty());
  EXPECT_EQ(VersionText(), std::string(VersionNumber()) + " (" + std::string(SourceRevision()) + ")");
}

TEST(InfoRequest, HelpOrVersionBeforeAnyDoubleDash) {
  const auto version = "pellorand " + VersionText() + "\n";
  EXPECT_EQ(InfoRequest({"--version"}), version);
  EXPECT_EQ(InfoRequest({"--headless", "--version", "--models", "m.json"}), version);
  for (const Args& args : {Args{"--help"}, Args{"-h"}, Args{"-v", "--help"}}) {
    const auto help = InfoRequest(args);
    // Stops here when there is no text, since the next line dereferences the optional.
    ASSERT_TRUE(help) << args[0];
    EXPECT_THAT(*help, HasSubstr(VersionText()));
  }
  // -v has no visible effect: the program starts as if it were not there.
  for (const Args& args : {Args{}, Args{"--headless"}, Args{"--", "--version"}, Args{"--", "-h"}, Args{"--helpful"},
                           Args{"-v"}, Args{"--headless", "-v", "--models", "m.json"}}) {
    // No text means the program should go on starting. "--helpful" shows that names must match
    // whole, and anything after "--" is not looked at.
    EXPECT_EQ(InfoRequest(args), std::nullopt) << ::testing::PrintToString(args);
  }
}

TEST(InfoRequest, HelpNamesWhatAUserCanSetAndNotWhatTheProgramReplaces) {
  const auto help = InfoRequest({"--help"}).value();
  for (const char* shown : {"--log.path", "Sets the path to log file", "--log.format", "--http.cors", "--headless",
                            "--models", "--history.off", "--requests", "-v,--version", "-h,--help",
                            "PELLORAND_CLIENT_KEY", "PELLORAND_HTTP_PORT", "%LOCALAPPDATA%\\pellorand"}) {
    EXPECT_THAT(help, HasSubstr(shown));
  }
  // These are substring checks, so the help may not mention a hidden option even in the
  // description of another one.
  for (const char* hidden : {"--application", "--profile", "--config", "--log.level", "--http.address", "--http.port"}) {
    EXPECT_THAT(help, Not(HasSubstr(hidden)));
  }
  // The help is the same parser's: the hidden options are still read.
  const auto p = ParseArgs(WithFixed({"--help"}));
  EXPECT_FALSE(p.err) << p.err.Text();
  EXPECT_TRUE(p.options->Help);
}

// Every environment variable the program reads, found in its sources: the names given to the
// environment readers and every quoted PELLORAND_ name.
std::set<std::string> EnvironmentReadBySources() {
  namespace fs = std::filesystem;
  // Captures the first argument of a reader call: env::Name("DISPLAY") yields DISPLAY. The
  // optional L admits wide literals, and \s* lets the name stand on the next line.
  const std::regex read(R"re((?:env::\w+|getenv|GetEnvironmentVariableW?)\(\s*L?"([A-Za-z_][A-Za-z0-9_]*)")re");
  // Catches names that reach a reader through a constant or table, where the first pattern sees no
  // literal.
  const std::regex named(R"re("(PELLORAND_[A-Z0-9_]+)")re");
  std::set<std::string> names;
  for (const char* dir : {"main", "core", "backend"}) {
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(PELLORAND_SOURCE_DIR) / dir)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      // Read whole rather than by line, so calls split over lines match; the iterators below point
      // into this string.
      const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      for (const auto* re : {&read, &named}) {
        for (std::sregex_iterator it(text.begin(), text.end(), *re), end; it != end; ++it) names.insert((*it)[1]);
      }
    }
  }
  return names;
}

TEST(InfoRequest, HelpNamesEveryEnvironmentVariableTheProgramReads) {
#ifdef _WIN32
  GTEST_SKIP() << "the sources are the build machine's";
#endif
  const auto help = InfoRequest({"--help"}).value();
  const auto names = EnvironmentReadBySources();
  // The readers are found at all: a scan that finds nothing proves nothing.
  for (const char* known : {"PELLORAND_BROWSER", "PELLORAND_UI_PORT", "PELLORAND_HTTP_PORT", "XDG_DATA_HOME", "DISPLAY"}) {
    EXPECT_TRUE(names.contains(known)) << known;
  }
  // Collected first, so one failure lists every undocumented name.
  std::vector<std::string> missing;
  for (const auto& name : names) {
    if (help.find(name) == std::string::npos) missing.push_back(name);
  }
  EXPECT_THAT(missing, ::testing::IsEmpty());
}

TEST(Given, OptionAloneOrWithItsValueBeforeAnyDoubleDash) {
  EXPECT_TRUE(Given({"--log.path", "x"}, "--log.path"));
  EXPECT_TRUE(Given({"--headless", "--log.path=x"}, "--log.path"));
  // The name must be followed by "=" or end there; a shared prefix is not enough.
  EXPECT_FALSE(Given({"--log.pathx"}, "--log.path"));
  EXPECT_FALSE(Given({"--", "--log.path", "x"}, "--log.path"));
  EXPECT_FALSE(Given({"--log.format", "json"}, "--log.path"));
}

TEST(AbsolutePaths, RelativeFileOptionsResolveAgainstTheBase) {
  const auto base = std::filesystem::current_path() / "started-here";
  const auto in = [&](const char* rel) {
    // In C++20 u8string yields char8_t, so the bytes are copied into a plain string. "../h.db"
    // normalizes to h.db beside started-here.
    const auto p = (base / rel).lexically_normal().u8string();
    return std::string(p.begin(), p.end());
  };
  // On Windows a path without a drive is not absolute; this adds one, so the argument is expected
  // back unchanged.
  const auto abs = std::filesystem::absolute("/elsewhere/m.json").string();
  // Covers both forms, a repeated option, an absolute path, an option that is no path, an empty
  // value, which stays empty, and arguments after "--", which stay as given.
  const Args args = {"--models",      "m.json",         "--history.path=../h.db", "--log.path", "logs", "--models",
                     abs,             "--log.format",   "json",                   "--history.path=",   "--",
                     "--models",      "after.json"};
  EXPECT_THAT(AbsolutePaths(args, base),
              ::testing::ElementsAre("--models", in("m.json"), "--history.path=" + in("../h.db"), "--log.path",
                                     in("logs"), "--models", abs, "--log.format", "json", "--history.path=", "--",
                                     "--models", "after.json"));
  // An option without its value is left for the parser to report.
  EXPECT_THAT(AbsolutePaths({"--models"}, base), ::testing::ElementsAre("--models"));
}

}  // namespace
}  // namespace pellorand::option
