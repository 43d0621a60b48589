// The real shell in a real window: an Xvfb server of the test's own, WebKit, and a small page that
// calls bound methods and reports what it saw through another one.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "core/shell/icon.hpp"
#include "core/shell/shell.hpp"
#include "core/utils/json.hpp"
#include "core/utils/signal.hpp"

// GTK and WebKit keep caches for the life of the process that LeakSanitizer would report as leaks.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace pellorand::shell {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Generous: the first start of WebKit's helper processes on a loaded machine can take a while.
constexpr auto kTestTimeout = 60s;

// A private X server on a display number it picks itself (-displayfd), so parallel runs never clash.
class Xvfb {
 public:
  // Forks, runs Xvfb in the child and waits for the display number it writes to a pipe. On success
  // DISPLAY is set for this process and the returned Error is empty. After a failed wait pid_
  // stays set, so Stop can still end and reap the child.
  Error Start() {
    int fds[2];
    if (pipe(fds) != 0) return Error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      // The write end survives exec because pipe() does not mark it close-on-exec, so the same
      // descriptor number is valid inside Xvfb.
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp", nullptr);
      // Reached only if exec failed. _exit skips the exit handlers and stdio buffers the child
      // copied from the test process.
      _exit(127);
    }
    // While the parent held its own copy of the write end, read would not report end of file if
    // Xvfb died.
    close(fds[1]);
    std::string display;
    const auto deadline = std::chrono::steady_clock::now() + kTestTimeout;
    // The number ends with a newline and may arrive in pieces, so only the newline shows that it
    // is whole.
    while (display.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      // The short timeout brings the loop back to its deadline check; an interrupted poll is
      // simply tried again.
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[32];
      const auto n = read(fds[0], buf, sizeof buf);
      // End of file means the child is gone, for instance because Xvfb is not installed, so there
      // is no point in waiting out the deadline.
      if (n <= 0) break;
      display.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (display.find('\n') == std::string::npos) return Error("Xvfb did not start");
    // Drops the newline: "99\n" becomes DISPLAY=:99.
    display.pop_back();
    setenv("DISPLAY", (":" + display).c_str(), 1);
    return {};
  }

  void Stop() {
    // Covers a server that was not started, a failed fork and a second Stop. Without it kill(-1)
    // would signal every process this user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Reaps the child, so that no zombie is left and the server has ended on return.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The script and the style are loaded by absolute path, so the page is drawn as expected only if
// the shell serves its other files too.
constexpr std::string_view kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>shell test</title>
<link rel="stylesheet" href="/style.css">
<script type="module" crossorigin src="/app.js"></script>
</head><body><div id="box"></div></body></html>
)";

// The plain colours and fixed box are there for the pixel checks: (20, 20) lies inside the 300 by
// 200 box and (600, 400) lies on the body.
constexpr std::string_view kStyle = R"(
html, body { margin: 0; height: 100%; background: rgb(0, 0, 255); }
#box { position: fixed; left: 0; top: 0; width: 300px; height: 200px; background: rgb(255, 0, 0); }
)";

// No top-level await: the first call must be on its way before the page counts as loaded.
constexpr std::string_view kApp = R"(
const api = window.pellorand.api.Test;
const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e.message }));
async function main() {
  const r = {};
  r.echo = await settle(api.Echo({ a: 1, s: "\u00fc\"</script>", lone: "\ud800" }, [1, 2.5, null], true));
  r.greet = await settle(api.Greet("ana"));
  r.badGreet = await settle(api.Greet(42));
  r.unknown = await settle(window.pellorand.call("Test", "Nope"));
  r.config = window.pellorand.config;
  r.lazy = (await import("/sub/lazy.js")).value;
  r.fetches = {};
  for (const path of ["/", "/index.html", "/app.js", "/style.css", "/sub/note.txt", "/missing.txt",
                      "/sub/..%2findex.html", "/..%2f..%2fetc%2fpasswd", "/sub/%2e%2e%2fsecret.txt",
                      "file:///etc/passwd"]) {
    try {
      const res = await fetch(path);
      r.fetches[path] = [res.status, res.headers.get("content-type")];
    } catch (e) {
      r.fetches[path] = ["failed"];
    }
  }
  window.webkit.messageHandlers.pellorand.postMessage(JSON.stringify(
      { nonce: "guessed", page: "x", id: 1, object: "Test", method: "Report", args: ["forged"] }));
  await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  await api.Report(r);
}
main();
)";

// secret.txt really is in the tree, so a 404 for the dot-dot path to it shows that the path was
// refused and not that the file was missing.
const std::array<embed::File, 6> kFiles{{
    {"index.html", kIndex},
    {"style.css", kStyle},
    {"app.js", kApp},
    {"sub/lazy.js", "export const value = 'loaded later';"},
    {"sub/note.txt", "note"},
    {"secret.txt", "must stay unreachable through a dot-dot path"},
}};
// Built on a span over kFiles, so the array has to outlive it; both last as long as the program.
const embed::FS kWeb{std::span<const embed::File>(kFiles)};

// What the hooks and methods saw, in order.
struct Probe {
  // Guards events and report.
  std::mutex mu;
  std::vector<std::string> events;
  bj::value report;
  std::string report_error;
  // Starts as an error, so if the page never reports, the test fails with this text.
  Result<std::string> snapshot = Error("not taken");
  std::string shutdown_snapshot;
  // Raised by dom_ready and awaited by on_startup, which ties the two hooks into a fixed order.
  Signal loaded;
  std::atomic<bool> started{false};

  void Note(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
};

// All tests of the suite share one X server and one data directory, made before the first and
// removed after the last.
class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new Xvfb;
    // Kept rather than asserted here, so that SetUp can fail each test with the reason.
    xvfb_started_ = xvfb_->Start();
    // The process id keeps the directories of parallel runs apart.
    data_dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                          ("pellorand-shell-test-" + std::to_string(getpid())));
  }
  static void TearDownTestSuite() {
    xvfb_->Stop();
    delete xvfb_;
    std::filesystem::remove_all(*data_dir_);
    delete data_dir_;
  }
  void SetUp() override {
    ASSERT_FALSE(xvfb_started_) << xvfb_started_.Text();
    ASSERT_TRUE(DisplayAvailable());
  }

  WindowSettings Settings() const {
    WindowSettings s;
    s.title = "pellorand";
    s.min_width = 900;
    s.min_height = 600;
    s.background = {255, 255, 255, 0};
    s.icon_png = embed::Icon().ReadFile(kIconPath).value_or("");
    // The page reads this back as window.pellorand.config, and the first test compares it, so
    // change both together.
    s.page_config_json = R"({"account":"https://account.example","limit":3})";
    s.data_dir = data_dir_->string();
    return s;
  }

  // Closes the window if the page never gets as far as closing it, so a failure cannot hang the run.
  struct Watchdog {
    // Must stay declared before the thread: members are initialised in order, and the thread uses
    // the signal as soon as it starts.
    Signal done;
    std::thread t{[this] {
      if (!done.WaitFor(kTestTimeout)) RequestClose();
    }};
    // Wakes the thread before joining it, so a run that ended in time does not wait out the
    // timeout. Destroying a thread that is still joinable would end the process.
    ~Watchdog() {
      done.Raise();
      t.join();
    }
  };

  static Xvfb* xvfb_;
  static Error xvfb_started_;
  static std::filesystem::path* data_dir_;
};
Xvfb* WindowTest::xvfb_ = nullptr;
Error WindowTest::xvfb_started_;
std::filesystem::path* WindowTest::data_dir_ = nullptr;

// The methods keep a reference to the probe, so it must outlive the RunWindow call they are passed
// to.
BoundObject TestObject(Probe& probe) {
  BoundObject o{"Test", {}};
  o.methods.emplace_back("Echo", [&probe](const bj::array& args) -> Result<bj::value> {
    // The event's name records whether on_startup had finished when the call ran; the test then
    // checks that the early form never occurred.
    probe.Note(probe.started ? "echo" : "echo before startup");
    return bj::value(bj::object{{"args", args}});
  });
  o.methods.emplace_back("Greet", [](const bj::array& args) -> Result<bj::value> {
    // Quotes, a line break and non-ASCII letters are in the message to prove that an error text
    // reaches the page's promise unchanged.
    if (args.size() != 1 || !args[0].is_string()) return Error("Greet: want one \"name\" as text\n(ünïcode kept)");
    return bj::value("hello, " + std::string(args[0].get_string()));
  });
  o.methods.emplace_back("Report", [&probe](const bj::array& args) -> Result<bj::value> {
    // The page posts this call itself with a guessed nonce. It must be dropped before it gets
    // here, so noting it makes the test fail.
    if (args.size() == 1 && args[0] == bj::value("forged")) {
      probe.Note("forged");
      return bj::value(nullptr);
    }
    probe.Note("report");
    {
      // The lock ends with this block, so it is not held while the snapshot is taken and the
      // window asked to close.
      std::lock_guard lock(probe.mu);
      if (args.size() == 1) probe.report = args[0];
    }
    // Taken before the close request, while the window still exists. The page waited two animation
    // frames before reporting, so its content has been drawn.
    probe.snapshot = SnapshotPng();
    RequestClose();
    return bj::value(nullptr);
  });
  return o;
}

// Has on_startup wait for dom_ready, which works only because the shell loads the page while
// on_startup is still running. Run one after the other, the wait would last its full timeout and
// "started" would come before "dom_ready".
Hooks TestHooks(Probe& probe) {
  Hooks h;
  h.on_startup = [&probe] {
    probe.Note("startup");
    // Held until the page has loaded and made its first call, so that call must wait for us.
    probe.loaded.WaitFor(kTestTimeout);
    // Gives the page's first call time to arrive and be held back; without the pause it might come
    // after startup and prove nothing.
    std::this_thread::sleep_for(200ms);
    probe.started = true;
    probe.Note("started");
  };
  h.dom_ready = [&probe] {
    // Noted before the signal is raised, so "dom_ready" is in the list before the startup hook can
    // add "started".
    probe.Note("dom_ready");
    probe.loaded.Raise();
  };
  h.on_shutdown = [&probe] {
    probe.Note("shutdown");
    // Expected to fail, as the window is gone by now; the error text is kept for the test to
    // compare.
    auto snap = SnapshotPng();
    probe.shutdown_snapshot = snap ? "taken" : snap.error().Text();
  };
  return h;
}

struct Rgb {
  int r, g, b;
};

Rgb PixelAt(GdkPixbuf* pb, int x, int y) {
  // Rows can be padded, so the row offset uses the rowstride and not width times channels. The
  // channel count is 3 or 4, depending on alpha.
  const guchar* p = gdk_pixbuf_get_pixels(pb) + y * gdk_pixbuf_get_rowstride(pb) + x * gdk_pixbuf_get_n_channels(pb);
  return {p[0], p[1], p[2]};
}

// One run of the window covers hook order, calls, errors, config, file serving and drawing; the
// page gathers its results in one object and sends them with Report.
TEST_F(WindowTest, PageCallsBoundMethodsFromStartupToShutdown) {
  Probe probe;
  Error err;
  {
    // The inner block joins the watchdog as soon as RunWindow returns, before the results are
    // read.
    Watchdog watchdog;
    err = RunWindow(Settings(), kWeb, {TestObject(probe)}, TestHooks(probe));
  }
  ASSERT_FALSE(err) << err.Text();

  // Hooks and calls in their order: the page's first call waited for on_startup; on_shutdown came
  // last, when no window was left to take a picture of.
  std::vector<std::string> events = probe.events;
  // The six are startup, dom_ready, started, echo, report and shutdown.
  ASSERT_GE(events.size(), 6u);
  EXPECT_EQ(events.front(), "startup");
  // Gives the index of the first match, or events.size() if there is none, so a missing event
  // sorts after all that happened.
  const auto at = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
  EXPECT_LT(at("dom_ready"), at("started"));
  EXPECT_LT(at("started"), at("echo"));
  EXPECT_LT(at("echo"), at("report"));
  EXPECT_EQ(events.back(), "shutdown");
  EXPECT_EQ(std::count(events.begin(), events.end(), "echo before startup"), 0);
  EXPECT_EQ(std::count(events.begin(), events.end(), "forged"), 0) << "a call without the page's nonce ran";
  EXPECT_EQ(probe.shutdown_snapshot, "no window is open");

  const auto& r = probe.report;
  ASSERT_TRUE(r.is_object()) << "the page never reported";
  // Compares parsed values, so spacing and key order in the expected text do not matter. The
  // ASSERT inside leaves only the lambda, and the checks after it still run.
  auto expect_json = [](const bj::value& got, std::string_view want) {
    auto w = json::Parse(want);
    ASSERT_TRUE(w) << want;
    EXPECT_EQ(got, *w) << json::Encode(got).value();
  };
  expect_json(r.at("echo"), R"({"ok":{"args":[{"a":1,"s":"\u00fc\"</script>","lone":"\ufffd"},[1,2.5,null],true]}})");
  expect_json(r.at("greet"), R"({"ok":"hello, ana"})");
  // The J delimiter is needed because the text itself contains a closing parenthesis followed by a
  // quote, which would end a plain raw string.
  expect_json(r.at("badGreet"), R"J({"err":"Greet: want one \"name\" as text\n(\u00fcn\u00efcode kept)"})J");
  expect_json(r.at("unknown"), R"({"err":"unknown method Test.Nope"})");
  expect_json(r.at("lazy"), R"("loaded later")");
  expect_json(r.at("config"), R"({"account":"https://account.example","limit":3})");
  // A missing file and a refused path look the same to the page: 404 as plain text. The file:
  // address gets no response at all, so fetch throws and the entry holds just "failed".
  expect_json(r.at("fetches"), R"({
    "/": [200, "text/html; charset=utf-8"],
    "/index.html": [200, "text/html; charset=utf-8"],
    "/app.js": [200, "text/javascript; charset=utf-8"],
    "/style.css": [200, "text/css; charset=utf-8"],
    "/sub/note.txt": [200, "text/plain; charset=utf-8"],
    "/missing.txt": [404, "text/plain; charset=utf-8"],
    "/sub/..%2findex.html": [404, "text/plain; charset=utf-8"],
    "/..%2f..%2fetc%2fpasswd": [404, "text/plain; charset=utf-8"],
    "/sub/%2e%2e%2fsecret.txt": [404, "text/plain; charset=utf-8"],
    "file:///etc/passwd": ["failed"]
  })");

  // The snapshot shows the page as drawn: its red box over its blue body.
  ASSERT_TRUE(probe.snapshot) << probe.snapshot.error().Text();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(probe.snapshot->data()),
                                      probe.snapshot->size(), nullptr));
  // Closing tells the loader that the data is complete, and it fails for a truncated image.
  ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
  // The loader owns the pixbuf, so it is released only after the last pixel has been read.
  GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader);
  ASSERT_NE(pb, nullptr);
  // The window may open larger than its minimum of 900 by 600, so only lower bounds are checked.
  EXPECT_GE(gdk_pixbuf_get_width(pb), 900);
  EXPECT_GE(gdk_pixbuf_get_height(pb), 600);
  const Rgb box = PixelAt(pb, 20, 20), body = PixelAt(pb, 600, 400);
  // The bounds leave room for small colour shifts in drawing, yet still tell red from blue.
  EXPECT_TRUE(box.r > 200 && box.g < 50 && box.b < 50) << box.r << "," << box.g << "," << box.b;
  EXPECT_TRUE(body.r < 50 && body.g < 50 && body.b > 200) << body.r << "," << body.g << "," << body.b;
  g_object_unref(loader);
}

// The exception must not escape RunWindow: it comes back as an error with the prefix "startup: ",
// and on_shutdown is left out because startup did not finish.
TEST_F(WindowTest, FailedStartupClosesTheWindowWithoutShutdown) {
  std::atomic<bool> shut_down{false};
  Hooks hooks;
  hooks.on_startup = [] { throw std::runtime_error("boom"); };
  hooks.on_shutdown = [&] { shut_down = true; };
  Error err;
  {
    Watchdog watchdog;
    err = RunWindow(Settings(), kWeb, {}, hooks);
  }
  EXPECT_EQ(err.Text(), "startup: boom");
  EXPECT_FALSE(shut_down);
}

// The page keeps its login in local storage, which must outlive the window: each run reports what
// the one before it stored.
TEST_F(WindowTest, LocalStorageOutlivesTheWindow) {
  // The first run finds nothing and stores "1"; the second reads that "1" and stores "2".
  constexpr std::string_view kPage = R"(<!doctype html><script>
    const seen = localStorage.getItem("token");
    localStorage.setItem("token", String(Number(seen || 0) + 1));
    window.pellorand.api.Test.Seen(seen);
  </script>)";
  const std::array<embed::File, 1> files{{{"index.html", kPage}}};
  const embed::FS web{std::span<const embed::File>(files)};
  std::vector<bj::value> seen;
  for (int run = 0; run < 2; ++run) {
    BoundObject o{"Test", {}};
    o.methods.emplace_back("Seen", [&seen](const bj::array& args) -> Result<bj::value> {
      // JavaScript null arrives as a JSON null, which is what the first run is expected to record.
      seen.push_back(args.empty() ? bj::value() : args[0]);
      RequestClose();
      return bj::value(nullptr);
    });
    // Made anew in each round and joined at its end, so both windows get the full timeout.
    Watchdog watchdog;
    auto settings = Settings();
    // A directory of its own, so storage left by other tests cannot give the first run a value.
    settings.data_dir = (*data_dir_ / "storage").string();
    ASSERT_FALSE(RunWindow(settings, web, {o}, {}));
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].is_null());
  EXPECT_EQ(seen[1], bj::value("1"));
}

// Uses no fixture and thus no X server of its own: the tree is checked for its start page before a
// window is needed.
TEST(RunWindowTest, RefusesATreeWithoutStartPage) {
  const std::array<embed::File, 1> files{{{"app.js", "0"}}};
  const embed::FS web{std::span<const embed::File>(files)};
  EXPECT_EQ(RunWindow(WindowSettings{}, web, {}, {}).Text(), "web tree has no index.html");
}

}  // namespace
}  // namespace pellorand::shell
