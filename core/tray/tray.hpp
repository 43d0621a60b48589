#pragma once
// The tray: the program's state as the icon shows it, kept current by the events that change it
// (the listener, the gateways, the calls, a login), and the person's choices in its menu turned into
// what they ask for.
#include <functional>
#include <memory>
#include <mutex>

#include "core/tray/icon.hpp"
#include "core/tray/model.hpp"
#include "core/tray/notice.hpp"

namespace pellorand::tray {

// What the menu's choices do in the program. Each is called on the icon's thread and must not
// block; any may be left empty (its item then does nothing).
struct Actions {
  std::function<void()> open_page;
  std::function<void(bool paused)> set_paused;
  std::function<void(bool on)> set_autostart;
  std::function<void()> quit;
};

class Tray {
 public:
  Tray(std::unique_ptr<Icon> icon, Actions actions, State initial, EnvShell shell,
       NoticePolicy::Clock::duration notice_interval = NoticePolicy::kInterval);
  ~Tray();

  Error Show();
  // Changes the state; the icon is redrawn only when what it shows changes. From any thread.
  void Change(const std::function<void(State&)>& change);
  State Current() const;
  // Gives the notice of this cause unless one was given within the interval. From any thread.
  void Notify(Cause cause, const std::string& detail);
  void Remove();

 private:
  void onCommand(const Command& c);

  std::unique_ptr<Icon> icon_;
  Actions actions_;
  EnvShell shell_;
  mutable std::mutex mu_;
  State state_;
  View shown_;
  // The keys and address of the menu last drawn, which a chosen item refers to.
  State menu_state_;
  NoticePolicy notices_;
};

}  // namespace pellorand::tray
