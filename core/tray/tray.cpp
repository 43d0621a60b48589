/*
 * Keeps one State under mu_, renders it after each change and hands the View to the icon only when
 * it differs from the one shown. Choices come back through onCommand, which reads them against the
 * state of the last drawn menu. Copying is done here through the icon; the other choices go to
 * Actions.
 */
#include "core/tray/tray.hpp"

namespace pellorand::tray {

Tray::Tray(std::unique_ptr<Icon> icon, Actions actions, State initial, EnvShell shell,
           NoticePolicy::Clock::duration notice_interval)
    : icon_(std::move(icon)),
      actions_(std::move(actions)),
      shell_(shell),
      state_(std::move(initial)),
      notices_(notice_interval) {}

// The icon's callback holds this, so the icon goes while the other members still exist.
Tray::~Tray() { Remove(); }

Error Tray::Show() {
  std::lock_guard lock(mu_);
  shown_ = Render(state_);
  menu_state_ = state_;
  return icon_->Show(shown_, [this](const Command& c) { onCommand(c); });
}

void Tray::Change(const std::function<void(State&)>& change) {
  std::lock_guard lock(mu_);
  // mu_ is not recursive: change must not call back into this Tray.
  change(state_);
  View next = Render(state_);
  if (next == shown_) return;
  shown_ = std::move(next);
  menu_state_ = state_;
  icon_->Update(shown_);
}

State Tray::Current() const {
  std::lock_guard lock(mu_);
  return state_;
}

void Tray::Notify(Cause cause, const std::string& detail) {
  std::unique_lock lock(mu_);
  if (!notices_.Allow(cause, NoticePolicy::Clock::now())) return;
  const Notice n = MakeNotice(cause, detail, state_.language);
  lock.unlock();
  icon_->Notify(n);
}

void Tray::Remove() { icon_->Remove(); }

void Tray::onCommand(const Command& c) {
  std::unique_lock lock(mu_);
  // Copied so that the lock is free while the choice is carried out; an action may then call
  // Change or Current.
  const State s = menu_state_;
  lock.unlock();
  switch (c.action) {
    case Action::OpenPage:
      if (actions_.open_page) actions_.open_page();
      return;
    case Action::CopyAddress:
      icon_->Copy(s.api_address);
      return;
    case Action::CopyKeyEnv:
      if (c.key < s.keys.size()) icon_->Copy(KeyEnvLines(s.api_address, s.keys[c.key], shell_));
      return;
    case Action::TogglePause:
      // Listening asks for a pause; Paused, PortTaken and Failed ask to resume.
      if (actions_.set_paused) actions_.set_paused(s.api == ApiState::Listening);
      return;
    case Action::ToggleAutostart:
      if (actions_.set_autostart) actions_.set_autostart(!s.autostart);
      return;
    case Action::Quit:
      if (actions_.quit) actions_.quit();
      return;
  }
}

}  // namespace pellorand::tray
