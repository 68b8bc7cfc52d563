// The tray controller: one per process, shared by the window's hooks and
// the tray icon.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "internal/errors/errors.h"
#include "internal/vpndesktop/app.h"
#include "internal/webview/window.h"

namespace tarnvex::desktop {

// The one event the program sends to the page.
inline constexpr const char* kWindowStateEvent = "solvenor:window-state";

// Starts the tray icon with its menu; each click calls `action` with the
// item's action number (1 open, 2 lock, 3 quit). Returns the operation that
// removes the icon. Call on the window's thread.
Result<std::function<void()>> startPlatformTray(std::function<void(int)> action);

class WindowTray {
 public:
  // Keeps the window (the first call) and starts the tray once.
  void start(webview::Window& window, vpndesktop::App& app);
  // Locks and closes the window; nothing before the page was first ready.
  void quitInterface(vpndesktop::App& app);
  // Brings the window forward and tells the page; nothing before the page
  // was first ready.
  void showExisting();
  // Removes the tray icon when it was started.
  void shutdown();
  // A tray click: 1 open, 2 lock, 3 quit; other numbers do nothing.
  void action(int n, vpndesktop::App& app);

 private:
  webview::Window* window();

  std::mutex mu_;
  webview::Window* ctx_ = nullptr;
  std::function<void()> stop_;
};

}  // namespace tarnvex::desktop
