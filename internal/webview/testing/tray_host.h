// Test support: a tray host on the test's session bus. It takes the
// registration of status-notifier items (the tray icons of programs on that
// bus, in this process or others) and clicks their menu entries as a
// desktop's tray would.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace tarnvex::webview::testing {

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
  // Waits until an item has registered; its bus name, or empty text.
  std::string WaitForItem(std::chrono::milliseconds timeout);
  // How many registrations were seen so far.
  int Registrations();
  // Clicks the menu entry labelled `label` of the last registered item.
  // Empty text on success, else what went wrong.
  std::string Click(const std::string& label);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarnvex::webview::testing
