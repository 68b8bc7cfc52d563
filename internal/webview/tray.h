// A tray icon with a menu, shown through the desktop's status-notifier
// service (an app indicator).
//
// What the indicator cannot do, compared with a classic tray icon:
//   - menu items have no tooltips of their own (the text is kept but never
//     shown);
//   - a left click on the icon is the host's business: hosts open the menu,
//     no callback runs, so an "open" action belongs in the menu;
//   - the tooltip is the indicator's title, which some hosts do not show;
//   - the icon is handed over as a file: it is decoded and written as PNG
//     into a private directory that lives as long as the tray.
// Without a status-notifier host on the session bus nothing shows.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/errors/errors.h"

namespace tarnvex::webview {

struct TrayItem {
  std::string label;
  std::string tooltip;  // not shown by indicators (see above)
  bool enabled = true;
  bool separator = false;  // a separator line; the other fields are unused
  // Runs on the tray's click thread, never on the window's thread, so it may
  // block. Items without an action do nothing.
  std::function<void()> action;
};

struct TrayOptions {
  std::string id;       // the indicator's id: letters, digits, "-", "_"
  std::string tooltip;  // the indicator's title
  std::span<const std::uint8_t> icon;  // an image any GDK loader reads (ICO, PNG)
  std::vector<TrayItem> items;
};

class Tray {
 public:
  // Shows the tray. Call on the GTK main thread (the window's thread).
  static Result<std::unique_ptr<Tray>> Start(TrayOptions options);
  // Stop().
  ~Tray();

  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Removes the icon and ends the click thread after the running action.
  // Safe from any thread and more than once.
  void Stop();

  struct State;

 private:
  explicit Tray(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tarnvex::webview
