// The window shell on GTK 3 and WebKitGTK 4.1.
//
// Threads: GTK and WebKit are touched only on the thread that runs RunWindow (the GUI thread).
// Bound methods run on a small pool; on_startup runs on a thread of its own. Work comes back to the
// GUI thread as idle callbacks that hold a Link rather than the window, so a callback that runs
// after the window has closed finds nothing to act on.
#include "core/shell/shell.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/shell/assets.hpp"
#include "core/shell/bridge.hpp"
#include "core/shell/gui_thread.hpp"
#include "core/utils/secret.hpp"

namespace pellorand::shell {
namespace {

namespace bj = boost::json;

// Bound methods are short forwarders into the application; a few threads keep one slow call from
// holding up the others that a page starts at once.
constexpr std::size_t kWorkerThreads = 4;
// A snapshot is one paint of the web process; much longer means the window is gone or wedged.
constexpr auto kSnapshotTimeout = std::chrono::seconds(30);
// X11 keeps window sizes in 16 bits: the largest stands for "no maximum" on a side left at 0.
constexpr int kUnlimitedSize = 32767;
// The folder name under the user's data and cache folders when no data folder is given.
constexpr char kDataFolderName[] = "pellorand";

// A snapshot passed from the GUI thread to the thread that asked for it; the first outcome wins.
class SnapshotHandoff {
 public:
  void Set(Result<std::string> r) {
    std::lock_guard lock(mu_);
    if (result_) return;
    result_.emplace(std::move(r));
    cv_.notify_all();
  }
  std::optional<Result<std::string>> WaitFor(std::chrono::steady_clock::duration d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return result_.has_value(); });
    return result_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<std::string>> result_;
};

class Window;

// Set and cleared on the GUI thread only; callbacks queued for the GUI thread check it first.
struct Link {
  Window* window = nullptr;
};
using LinkPtr = std::shared_ptr<Link>;

// The open window as other threads see it (RequestClose, SnapshotPng).
struct Current {
  LinkPtr link;
  std::thread::id gui_thread;
  std::vector<std::shared_ptr<SnapshotHandoff>> snapshots;  // failed when the window closes
};
std::mutex g_mu;
std::optional<Current> g_current;

Result<bj::value> Invoke(const BoundMethod* fn, const Call& call) {
  if (!fn) return Errorf("unknown method {}.{}", call.object, call.method);
  try {
    return (*fn)(call.args);
  } catch (...) {
    return Errorf("{}.{}: {}", call.object, call.method, ExceptionText(std::current_exception()));
  }
}

Result<GdkPixbuf*> LoadIcon(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* err = nullptr;
  const bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &err) &&
                  gdk_pixbuf_loader_close(loader, &err);
  if (!ok) {
    Error e = Errorf("window icon: {}", err ? err->message : "unreadable image");
    if (err) g_error_free(err);
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return e;
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (pixbuf) g_object_ref(pixbuf);
  g_object_unref(loader);
  if (!pixbuf) return Error("window icon: unreadable image");
  return pixbuf;
}

std::string OwnedString(gchar* s) {
  std::string out(s ? s : "");
  g_free(s);
  return out;
}

class Window {
 public:
  Window(const WindowSettings& settings, const embed::FS& web, std::vector<BoundObject> objects, Hooks hooks)
      : settings_(settings),
        web_(web),
        hooks_(std::move(hooks)),
        table_(std::move(objects)),
        link_(std::make_shared<Link>()) {}

  Error Run() {
    if (!web_.ReadFile(kStartPage)) return Errorf("web tree has no {}", kStartPage);
    if (auto err = CheckNames(table_.Names())) return err;
    nonce_ = NewSecret();
    auto script = BridgeScript(nonce_, table_.Names(), settings_.page_config_json);
    if (!script) return script.error();
    if (!gtk_init_check(nullptr, nullptr)) return Error("no display available");
    GdkPixbuf* icon = nullptr;
    if (!settings_.icon_png.empty()) {
      auto loaded = LoadIcon(settings_.icon_png);
      if (!loaded) return loaded.error();
      icon = *loaded;
    }
    {
      std::lock_guard lock(g_mu);
      if (g_current) {
        if (icon) g_object_unref(icon);
        return Error("a window is already open");
      }
      g_current.emplace(Current{link_, std::this_thread::get_id(), {}});
    }
    link_->window = this;
    pool_.emplace(kWorkerThreads);

    startup_ = std::thread([this, link = link_] {
      try {
        if (hooks_.on_startup) hooks_.on_startup();
      } catch (...) {
        startup_failure_ = ExceptionText(std::current_exception());
        if (startup_failure_.empty()) startup_failure_ = "failed";
      }
      OnGuiThread([link] {
        if (link->window) link->window->StartupFinished();
      });
    });

    Open(*script, icon);
    if (icon) g_object_unref(icon);
    loop_ = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    loop_ = nullptr;

    {
      std::lock_guard lock(g_mu);
      for (auto& s : g_current->snapshots) s->Set(Error("window closed"));
      g_current.reset();
    }
    link_->window = nullptr;
    startup_.join();
    pool_->join();
    Release();

    return FinishHooks(hooks_, startup_failure_);
  }

  void Close() {
    closing_ = true;
    if (!window_) return;
    // A hidden window (a start with the session, or one closed to the tray) gets no close request
    // through the display: it goes at once.
    if (gtk_widget_get_visible(window_)) {
      gtk_window_close(GTK_WINDOW(window_));
    } else {
      gtk_widget_destroy(window_);
    }
  }

  void Present() {
    if (!window_) return;
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }

  void Snapshot(std::shared_ptr<SnapshotHandoff> handoff) {
    if (!view_ || !window_) {
      handoff->Set(Error("window closed"));
      return;
    }
    webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 &Window::OnSnapshot, new std::shared_ptr<SnapshotHandoff>(std::move(handoff)));
  }

 private:
  void Open(const std::string& script, GdkPixbuf* icon) {
    std::string data_dir = settings_.data_dir;
    std::string cache_dir;
    if (data_dir.empty()) {
      data_dir = OwnedString(g_build_filename(g_get_user_data_dir(), kDataFolderName, nullptr));
      cache_dir = OwnedString(g_build_filename(g_get_user_cache_dir(), kDataFolderName, nullptr));
    } else {
      cache_dir = OwnedString(g_build_filename(data_dir.c_str(), "cache", nullptr));
    }
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    const std::string scheme(kScheme);
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &Window::OnSchemeRequest, new LinkPtr(link_),
                                           [](gpointer p) { delete static_cast<LinkPtr*>(p); });
    // Secure, so that the page may call https services and loopback http ones without mixed-content
    // blocks; CORS-enabled, so that fetch and XHR work for and from the scheme.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    if (settings_.automation) {
      // WebKit only accepts a driver's session on a context that allows it; the driver reaches
      // the program through the inspector server it names in WEBKIT_INSPECTOR_SERVER.
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started", G_CALLBACK(&Window::OnAutomationStarted), this);
    }

    content_ = webkit_user_content_manager_new();
    const std::string channel(kMessageChannel);
    const std::string detailed = "script-message-received::" + channel;
    g_signal_connect(content_, detailed.c_str(), G_CALLBACK(&Window::OnScriptMessage), this);
    webkit_user_content_manager_register_script_message_handler(content_, channel.c_str());
    const std::string pattern = scheme + "://" + std::string(kHost) + "/*";
    const gchar* allow[] = {pattern.c_str(), nullptr};
    WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content_, user_script);
    webkit_user_script_unref(user_script);

    // A session drives only views made for it; the flag is fixed when the view is built.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         content_, "is-controlled-by-automation", settings_.automation, nullptr));
    g_object_ref_sink(view_);
    // Under automation the driver's "close window" asks the view to close; the window goes with it,
    // as when the user closes it. Without automation nothing asks this of our one view.
    if (settings_.automation) g_signal_connect(view_, "close", G_CALLBACK(&Window::OnViewClose), this);
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), FALSE);
    const auto& bg = settings_.background;
    const GdkRGBA rgba{bg.r / 255.0, bg.g / 255.0, bg.b / 255.0, bg.a / 255.0};
    webkit_web_view_set_background_color(view_, &rgba);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&Window::OnLoadChanged), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&Window::OnDecidePolicy), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_title(w, settings_.title.c_str());
    gtk_window_set_default_size(w, settings_.width, settings_.height);
    GdkGeometry hints{};
    int mask = 0;
    if (settings_.min_width > 0 || settings_.min_height > 0) {
      hints.min_width = settings_.min_width;
      hints.min_height = settings_.min_height;
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (settings_.max_width > 0 || settings_.max_height > 0) {
      hints.max_width = settings_.max_width > 0 ? settings_.max_width : kUnlimitedSize;
      hints.max_height = settings_.max_height > 0 ? settings_.max_height : kUnlimitedSize;
      mask |= GDK_HINT_MAX_SIZE;
    }
    if (mask) gtk_window_set_geometry_hints(w, nullptr, &hints, static_cast<GdkWindowHints>(mask));
    gtk_window_set_resizable(w, settings_.resizable);
    if (icon) gtk_window_set_icon(w, icon);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(&Window::OnDestroy), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&Window::OnDeleteEvent), this);

    webkit_web_view_load_uri(view_, std::string(kStartUri).c_str());
    if (!settings_.hidden) gtk_widget_show_all(window_);
  }

  void Release() {
    if (session_) {
      g_signal_handlers_disconnect_by_data(session_, this);
      g_object_unref(session_);
      session_ = nullptr;
    }
    g_signal_handlers_disconnect_by_data(context_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(view_);
    g_object_unref(content_);
    g_object_unref(context_);
    view_ = nullptr;
    content_ = nullptr;
    context_ = nullptr;
  }

  void StartupFinished() {
    started_ = true;
    if (!startup_failure_.empty()) {
      queued_.clear();
      Close();
      return;
    }
    for (auto& call : queued_) Dispatch(std::move(call));
    queued_.clear();
  }

  void Dispatch(Call call) {
    const BoundMethod* fn = table_.Find(call.object, call.method);
    boost::asio::post(*pool_, [link = link_, fn, call = std::move(call)] {
      auto result = Invoke(fn, call);
      OnGuiThread([link, page = call.page, id = call.id, result = std::move(result)] {
        if (link->window) link->window->Deliver(page, id, result);
      });
    });
  }

  void Deliver(const std::string& page, std::int64_t id, const Result<bj::value>& result) {
    if (!view_) return;
    const std::string script = SettleScript(page, id, result);
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  void Message(JSCValue* value) {
    // Only our own page, shown in the window's main frame, may call; the nonce keeps out frames
    // that reach the channel from inside it.
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    if (!uri || !IsPageUri(uri) || !jsc_value_is_string(value)) return;
    auto call = ParseCall(OwnedString(jsc_value_to_string(value)), nonce_);
    if (!call) {
      g_warning("pellorand: message dropped: %s", call.error().Text().c_str());
      return;
    }
    if (started_) {
      Dispatch(std::move(*call));
    } else {
      queued_.push_back(std::move(*call));
    }
  }

  void Serve(WebKitURISchemeRequest* request) {
    struct Reply {
      guint status;
      const char* reason;
      std::string_view type;
      std::string_view body;
    };
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    Reply reply{404, "Not Found", "text/plain; charset=utf-8", "not found"};
    if (method && std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
      reply = {405, "Method Not Allowed", "text/plain; charset=utf-8", "method not allowed"};
    } else if (auto path = AssetPath(webkit_uri_scheme_request_get_uri(request))) {
      if (auto data = web_.ReadFile(*path)) reply = {200, "OK", MimeType(*path), *data};
    }
    // The tree is static for the life of the program, so the stream may borrow its bytes.
    GInputStream* stream =
        g_memory_input_stream_new_from_data(reply.body.data(), static_cast<gssize>(reply.body.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(reply.body.size()));
    webkit_uri_scheme_response_set_status(response, reply.status, reply.reason);
    const std::string type(reply.type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // The type set above drives WebKit alone; the page's fetch and XHR see only these headers.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  static void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
    const auto& link = *static_cast<LinkPtr*>(data);
    if (link->window) {
      link->window->Serve(request);
      return;
    }
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "window closed");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
  }

  static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    static_cast<Window*>(self)->Message(webkit_javascript_result_get_js_value(result));
  }

  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    auto* w = static_cast<Window*>(self);
    if (event != WEBKIT_LOAD_FINISHED || !w->hooks_.dom_ready) return;
    const char* uri = webkit_web_view_get_uri(view);
    if (!uri || !IsPageUri(uri)) return;
    try {
      w->hooks_.dom_ready();
    } catch (...) {
      g_warning("pellorand: dom_ready: %s", ExceptionText(std::current_exception()).c_str());
    }
  }

  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer) {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri && IsAllowedNavigation(uri)) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
      default:
        return FALSE;
    }
  }

  static void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    auto* w = static_cast<Window*>(self);
    // One session at a time drives the one view; the driver names the program by this info.
    if (w->session_) {
      g_signal_handlers_disconnect_by_data(w->session_, w);
      g_object_unref(w->session_);
    }
    w->session_ = WEBKIT_AUTOMATION_SESSION(g_object_ref(session));
    w->view_handed_out_ = false;
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, w->settings_.title.empty() ? kDataFolderName : w->settings_.title.c_str());
    webkit_application_info_set_version(info, PELLORAND_VERSION_MAJOR, PELLORAND_VERSION_MINOR,
                                        PELLORAND_VERSION_PATCH);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&Window::OnAutomationCreateView), w);
  }

  // The session asks for a browsing context to drive: it gets the window's own view, once. There
  // is no second window to give, so a request for another one fails in the driver.
  static WebKitWebView* OnAutomationCreateView(WebKitAutomationSession*, gpointer self) {
    auto* w = static_cast<Window*>(self);
    if (!w->view_ || !w->window_ || w->view_handed_out_) return nullptr;
    w->view_handed_out_ = true;
    return w->view_;
  }

  static void OnViewClose(WebKitWebView*, gpointer self) { static_cast<Window*>(self)->Close(); }

  // The person closing the window while the tray's icon is there: the program goes on in the tray.
  static gboolean OnDeleteEvent(GtkWidget* widget, GdkEvent*, gpointer self) {
    if (static_cast<Window*>(self)->closing_ || !KeepsRunningOnClose()) return FALSE;
    gtk_widget_hide(widget);
    return TRUE;
  }

  static void OnDestroy(GtkWidget*, gpointer self) {
    auto* w = static_cast<Window*>(self);
    w->window_ = nullptr;
    if (w->loop_) g_main_loop_quit(w->loop_);
  }

  static void OnSnapshot(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<SnapshotHandoff>> handoff(static_cast<std::shared_ptr<SnapshotHandoff>*>(data));
    GError* err = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &err);
    if (!surface) {
      (*handoff)->Set(Errorf("snapshot: {}", err ? err->message : "no picture"));
      if (err) g_error_free(err);
      return;
    }
    std::string png;
    const auto status = cairo_surface_write_to_png_stream(
        surface,
        [](void* out, const unsigned char* bytes, unsigned int size) {
          static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(bytes), size);
          return CAIRO_STATUS_SUCCESS;
        },
        &png);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
      (*handoff)->Set(Errorf("snapshot: {}", cairo_status_to_string(status)));
      return;
    }
    (*handoff)->Set(std::move(png));
  }

  const WindowSettings& settings_;
  const embed::FS& web_;
  Hooks hooks_;
  MethodTable table_;
  std::string nonce_;
  LinkPtr link_;

  GMainLoop* loop_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitAutomationSession* session_ = nullptr;  // the driving session, only with automation on
  bool view_handed_out_ = false;
  bool closing_ = false;  // the program asked the window to close (RequestClose), not the person

  std::optional<boost::asio::thread_pool> pool_;
  std::thread startup_;
  std::string startup_failure_;  // written before StartupFinished is queued, read on the GUI thread
  bool started_ = false;
  std::vector<Call> queued_;  // calls that arrived before on_startup had finished
};

}  // namespace

Error RunWindow(const WindowSettings& settings, const embed::FS& web, std::vector<BoundObject> objects, Hooks hooks) {
  Window window(settings, web, std::move(objects), std::move(hooks));
  return window.Run();
}

bool DisplayAvailable() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!x11 || !*x11) && (!wayland || !*wayland)) return false;
  return gtk_init_check(nullptr, nullptr);
}

namespace {

// Has the open window do `action` on the GUI thread, from any thread; without one nothing happens.
void OnOpenWindow(void (Window::*action)()) {
  LinkPtr link;
  {
    std::lock_guard lock(g_mu);
    if (!g_current) return;
    link = g_current->link;
  }
  OnGuiThread([link, action] {
    if (link->window) (link->window->*action)();
  });
}

}  // namespace

void RequestClose() { OnOpenWindow(&Window::Close); }

void Present() { OnOpenWindow(&Window::Present); }

Result<std::string> SnapshotPng() {
  auto handoff = std::make_shared<SnapshotHandoff>();
  LinkPtr link;
  {
    std::lock_guard lock(g_mu);
    if (!g_current) return Error("no window is open");
    if (g_current->gui_thread == std::this_thread::get_id()) return Error("snapshot requested on the GUI thread");
    g_current->snapshots.push_back(handoff);
    link = g_current->link;
  }
  OnGuiThread([link, handoff] {
    if (link->window) {
      link->window->Snapshot(handoff);
    } else {
      handoff->Set(Error("window closed"));
    }
  });
  auto result = handoff->WaitFor(kSnapshotTimeout);
  {
    std::lock_guard lock(g_mu);
    if (g_current) std::erase(g_current->snapshots, handoff);
  }
  if (!result) return Error("snapshot timed out");
  return std::move(*result);
}

}  // namespace pellorand::shell
