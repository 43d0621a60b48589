// The notification-area icon on Linux: a StatusNotifier item through libayatana-appindicator3,
// loaded when the icon is asked for so that a system without the library still runs; its menu in
// GTK, the clipboard GTK's, and notices through the desktop's org.freedesktop.Notifications.
//
// Threads: like the window, the icon is touched only on the GUI thread. Without a window (the page
// in a browser) nobody runs GTK's loop, so the icon runs one on a thread of its own.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <future>
#include <string>
#include <thread>
#include <type_traits>

#include <gtk/gtk.h>

#include "core/shell/gui_thread.hpp"
#include "core/shell/icon.hpp"
#include "core/shell/module.hpp"
#include "core/utils/user_folder.hpp"

namespace pellorand::shell {

namespace {

// The library's calls that the icon uses, with the library's own values of its enums.
struct Indicator {
  static constexpr int kCategoryApplicationStatus = 0;
  static constexpr int kStatusPassive = 0;
  static constexpr int kStatusActive = 1;
  void* (*make)(const char* id, const char* icon_name, int category);
  void (*set_status)(void* self, int status);
  void (*set_menu)(void* self, GtkMenu* menu);
  void (*set_icon_full)(void* self, const char* icon_name, const char* description);
  void (*set_icon_theme_path)(void* self, const char* path);
  void (*set_title)(void* self, const char* title);
};

constexpr const char* kIndicatorLibrary = "libayatana-appindicator3.so.1";
// The pictures' side: hosts draw the icon at 16 to 48 pixels.
constexpr int kIconSide = 64;

Result<const Indicator*> LoadIndicator() {
  static const Result<const Indicator*> loaded = []() -> Result<const Indicator*> {
    void* lib = ::dlopen(kIndicatorLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return Errorf("no tray icon: {}", ::dlerror());
    static Indicator f{};
    const auto get = [lib](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
      return fn != nullptr;
    };
    if (!get(f.make, "app_indicator_new") || !get(f.set_status, "app_indicator_set_status") ||
        !get(f.set_menu, "app_indicator_set_menu") || !get(f.set_icon_full, "app_indicator_set_icon_full") ||
        !get(f.set_icon_theme_path, "app_indicator_set_icon_theme_path") ||
        !get(f.set_title, "app_indicator_set_title")) {
      return Errorf("no tray icon: {} lacks a call it should have", kIndicatorLibrary);
    }
    return &f;
  }();
  return loaded;
}

const char* IconName(tray::IconKind kind) {
  switch (kind) {
    case tray::IconKind::Ready: return "pellorand-ready";
    case tray::IconKind::Attention: return "pellorand-attention";
    case tray::IconKind::Paused: return "pellorand-paused";
    case tray::IconKind::Stopped: break;
  }
  return "pellorand-stopped";
}

// A round mark in the lower right corner, in the colour that tells the state.
void Badge(GdkPixbuf* p, guint8 r, guint8 g, guint8 b) {
  const int n = gdk_pixbuf_get_n_channels(p), stride = gdk_pixbuf_get_rowstride(p);
  guchar* px = gdk_pixbuf_get_pixels(p);
  const double radius = kIconSide * 0.2, cx = kIconSide - radius - 1, cy = cx;
  for (int y = 0; y < kIconSide; ++y) {
    for (int x = 0; x < kIconSide; ++x) {
      if ((x - cx) * (x - cx) + (y - cy) * (y - cy) > radius * radius) continue;
      guchar* o = px + y * stride + x * n;
      o[0] = r, o[1] = g, o[2] = b, o[3] = 255;
    }
  }
}

// The four pictures as PNG files in the user's own folder, where the indicator's host reads them
// by name; the folder, or why there is none.
Result<std::string> WritePictures() {
  auto folder = UserFolder();
  if (!folder) return folder.error();
  const std::string dir = InFolder(*folder, "tray-icons");
  g_mkdir_with_parents(dir.c_str(), 0700);
  const auto png = embed::Icon().ReadFile(std::string(kIconPath));
  if (!png) return Error("no tray icon: the program has no picture");
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr);
  gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* source = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!source) {
    g_object_unref(loader);
    return Error("no tray icon: unreadable picture");
  }
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(source, kIconSide, kIconSide, GDK_INTERP_BILINEAR);
  GdkPixbuf* full = gdk_pixbuf_add_alpha(scaled, FALSE, 0, 0, 0);
  g_object_unref(scaled);
  g_object_unref(loader);
  Error err;
  for (auto kind : {tray::IconKind::Ready, tray::IconKind::Attention, tray::IconKind::Paused, tray::IconKind::Stopped}) {
    GdkPixbuf* p = gdk_pixbuf_copy(full);
    // Paused and stopped are grey; a mark says what wants looking at.
    if (kind == tray::IconKind::Paused || kind == tray::IconKind::Stopped) gdk_pixbuf_saturate_and_pixelate(p, p, 0.0, FALSE);
    if (kind == tray::IconKind::Attention) Badge(p, 0xe6, 0xa2, 0x3c);
    if (kind == tray::IconKind::Stopped) Badge(p, 0xf5, 0x6c, 0x6c);
    const std::string file = InFolder(dir, std::string(IconName(kind)) + ".png");
    GError* e = nullptr;
    if (!gdk_pixbuf_save(p, file.c_str(), "png", &e, nullptr) && !err) {
      err = Errorf("no tray icon: {}: {}", file, e ? e->message : "not written");
    }
    if (e) g_error_free(e);
    g_object_unref(p);
  }
  g_object_unref(full);
  if (err) return err;
  return dir;
}

// Whether a StatusNotifier host is there to show the icon: without one the icon is nowhere to be
// seen, and closing the window must end the program as it would without an icon.
bool WatcherPresent() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned;
}

void SendNotice(const tray::Notice& notice) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::fprintf(stderr, "pellorand: notice not shown: %s\n", err ? err->message : "no session bus");
    if (err) g_error_free(err);
    return;
  }
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify",
                         g_variant_new("(susssasa{sv}i)", "pellorand", 0u, "pellorand", notice.title.c_str(),
                                       notice.body.c_str(), &actions, &hints, -1),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  g_object_unref(bus);
}

// What the GUI thread holds of the icon. Callbacks queued for the GUI thread share it, so that one
// running after the icon's owner has gone finds it still there (and removed).
struct Gui {
  const Indicator* lib = nullptr;
  tray::OnCommand on_command;
  void* indicator = nullptr;
  GtkMenu* menu = nullptr;
  bool removed = false;
};
using GuiPtr = std::shared_ptr<Gui>;

struct Chosen {
  Gui* gui;
  tray::Command command;
};

void OnActivate(GtkMenuItem*, gpointer data) {
  const auto* c = static_cast<Chosen*>(data);
  if (c->gui->on_command) c->gui->on_command(c->command);
}

void OnConnectionChanged(GObject*, gboolean connected, gpointer) { KeepRunningOnClose(connected); }

void Fill(Gui& gui, GtkMenuShell* shell, const std::vector<tray::MenuItem>& items) {
  for (const auto& item : items) {
    GtkWidget* w = nullptr;
    switch (item.kind) {
      case tray::MenuItem::Kind::Separator:
        w = gtk_separator_menu_item_new();
        break;
      case tray::MenuItem::Kind::Submenu: {
        w = gtk_menu_item_new_with_label(item.label.c_str());
        GtkWidget* sub = gtk_menu_new();
        Fill(gui, GTK_MENU_SHELL(sub), item.children);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
        break;
      }
      case tray::MenuItem::Kind::Check:
        w = gtk_check_menu_item_new_with_label(item.label.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
        break;
      case tray::MenuItem::Kind::Normal:
        w = gtk_menu_item_new_with_label(item.label.c_str());
        break;
    }
    gtk_widget_set_sensitive(w, item.enabled);
    if (item.kind == tray::MenuItem::Kind::Normal || item.kind == tray::MenuItem::Kind::Check) {
      g_signal_connect_data(w, "activate", G_CALLBACK(&OnActivate), new Chosen{&gui, item.command},
                            [](gpointer p, GClosure*) { delete static_cast<Chosen*>(p); }, GConnectFlags{});
    }
    gtk_menu_shell_append(shell, w);
  }
}

// The indicator shows no tooltip: the state's lines head its menu instead.
void Draw(Gui& gui, const tray::View& view) {
  gui.lib->set_icon_full(gui.indicator, IconName(view.icon), view.tooltip.c_str());
  GtkWidget* menu = gtk_menu_new();
  std::size_t start = view.tooltip.find('\n');
  while (start != std::string::npos) {
    const std::size_t end = view.tooltip.find('\n', start + 1);
    GtkWidget* line = gtk_menu_item_new_with_label(view.tooltip.substr(start + 1, end - start - 1).c_str());
    gtk_widget_set_sensitive(line, FALSE);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), line);
    start = end;
  }
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  Fill(gui, GTK_MENU_SHELL(menu), view.menu);
  gtk_widget_show_all(menu);
  gui.lib->set_menu(gui.indicator, GTK_MENU(menu));
  if (gui.menu) gtk_widget_destroy(GTK_WIDGET(gui.menu));
  gui.menu = GTK_MENU(menu);
}

Error Create(Gui& gui, const tray::View& view) {
  if (gui.removed) return {};
  auto dir = WritePictures();
  if (!dir) return dir.error();
  gui.indicator = gui.lib->make("pellorand", IconName(view.icon), Indicator::kCategoryApplicationStatus);
  if (!gui.indicator) return Error("no tray icon: the indicator was not made");
  gui.lib->set_icon_theme_path(gui.indicator, dir->c_str());
  gui.lib->set_title(gui.indicator, "pellorand");
  Draw(gui, view);
  gui.lib->set_status(gui.indicator, Indicator::kStatusActive);
  g_signal_connect(gui.indicator, "connection-changed", G_CALLBACK(&OnConnectionChanged), nullptr);
  KeepRunningOnClose(WatcherPresent());
  return {};
}

void Destroy(Gui& gui) {
  gui.removed = true;
  if (gui.indicator) {
    g_signal_handlers_disconnect_by_func(gui.indicator, reinterpret_cast<gpointer>(&OnConnectionChanged), nullptr);
    gui.lib->set_status(gui.indicator, Indicator::kStatusPassive);
    g_object_unref(gui.indicator);
    gui.indicator = nullptr;
  }
  if (gui.menu) gtk_widget_destroy(GTK_WIDGET(gui.menu));
  gui.menu = nullptr;
  gui.on_command = nullptr;
  KeepRunningOnClose(false);
}

class IndicatorIcon final : public tray::Icon {
 public:
  IndicatorIcon(const Indicator& lib, bool own_loop) : gui_(std::make_shared<Gui>()), own_loop_(own_loop) {
    gui_->lib = &lib;
  }
  ~IndicatorIcon() override { Remove(); }

  // With the window's loop the icon is made when that loop runs, and a failure is only said: the
  // window then closes as it would without an icon. With a loop of its own it is made here.
  Error Show(const tray::View& view, tray::OnCommand on_command) override {
    gui_->on_command = std::move(on_command);
    if (!own_loop_) {
      OnGuiThread([gui = gui_, view] {
        if (auto err = Create(*gui, view)) std::fprintf(stderr, "pellorand: %s\n", err.Text().c_str());
      });
      return {};
    }
    std::promise<bool> ready;
    auto started = ready.get_future();
    loop_thread_ = std::thread([this, &ready] {
      if (!gtk_init_check(nullptr, nullptr)) {
        ready.set_value(false);
        return;
      }
      loop_ = g_main_loop_new(nullptr, FALSE);
      ready.set_value(true);
      g_main_loop_run(loop_);
    });
    if (!started.get()) {
      loop_thread_.join();
      return Error("no tray icon: no display available");
    }
    auto shown = std::make_shared<std::promise<Error>>();
    auto done = shown->get_future();
    OnGuiThread([gui = gui_, view, shown] { shown->set_value(Create(*gui, view)); });
    return done.get();
  }

  void Update(const tray::View& view) override {
    OnGuiThread([gui = gui_, view] {
      if (gui->indicator && !gui->removed) Draw(*gui, view);
    });
  }

  // Called from the menu, on the GUI thread.
  void Copy(const std::string& text) override {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
  }

  void Notify(const tray::Notice& notice) override {
    OnGuiThread([notice] { SendNotice(notice); });
  }

  void Remove() override {
    if (removed_.exchange(true)) return;
    // Without a loop of its own that runs, the window's loop takes the icon away, or has ended
    // with the window (the icon goes with the process).
    const bool own = own_loop_ && loop_thread_.joinable();
    auto gone = std::make_shared<std::promise<void>>();
    auto done = gone->get_future();
    GMainLoop* loop = loop_;
    OnGuiThread([gui = gui_, gone, loop] {
      Destroy(*gui);
      if (loop) g_main_loop_quit(loop);
      gone->set_value();
    });
    if (!own) return;
    done.wait();
    loop_thread_.join();
    g_main_loop_unref(loop_);
    loop_ = nullptr;
  }

 private:
  GuiPtr gui_;
  const bool own_loop_;
  std::atomic<bool> removed_{false};
  std::thread loop_thread_;
  GMainLoop* loop_ = nullptr;
};

Result<std::unique_ptr<tray::Icon>> NewIcon(bool own_loop) {
  auto lib = LoadIndicator();
  if (!lib) return lib.error();
  return std::unique_ptr<tray::Icon>(std::make_unique<IndicatorIcon>(**lib, own_loop));
}

}  // namespace

const TrayApi* TrayTable() {
  static const TrayApi api{&NewIcon};
  return &api;
}

}  // namespace pellorand::shell
