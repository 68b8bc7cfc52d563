// Test support: a tray host on the test's session bus. It takes the
// registration of status-notifier items (the tray icons of programs on that
// bus, in this process or others) and clicks their menu entries as a
// desktop's tray would.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tarnvex::webview::testing {

// One entry of an item's menu as the host reads it.
struct TrayMenuEntry {
  int id = 0;
  std::string label;
  bool enabled = true;
  bool separator = false;
};

class TrayHost {
 public:
  TrayHost();
  // Stops serving; the watcher's name is given up.
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // Owns the watcher's well-known name on the session bus and serves it from
  // a thread of its own. False when the bus cannot be reached.
  bool Start();
  // Whether an item has registered.
  bool HasItem();
  // Gives the watcher's name up and takes it again, as a restarted tray host
  // does: indicators register again with the new owner. On a heavily loaded
  // machine an indicator's first registration now and then gets lost, and it
  // does not try again until the watcher's owner changes.
  bool Reannounce();
  // Waits until an item of another process has registered, announcing the
  // watcher again when none has after 20 s; its bus name, or empty text.
  std::string WaitForItem(std::chrono::milliseconds timeout);
  // How many different items (by bus name) have registered so far.
  int Registrations();
  // A text property of the last registered item ("Title", "IconName",
  // "IconThemePath", ...); empty text when it has none.
  std::string ItemProperty(const std::string& name);
  // The top-level entries of the last registered item's menu; on failure
  // none, and `failure` says why.
  std::vector<TrayMenuEntry> Menu(std::string* failure = nullptr);
  // Clicks the menu entry labelled `label` of the last registered item.
  // Empty text on success, else what went wrong.
  std::string Click(const std::string& label);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarnvex::webview::testing
