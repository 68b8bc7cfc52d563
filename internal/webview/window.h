// One desktop window showing a web page served from the program's memory,
// with a bound object (binding.h) the page calls and events sent to it.
//
// The page is loaded from "app://localhost/" (the index page is the root).
// Every response carries the content-security policy of the options, the
// view navigates nowhere but the app scheme, opens no other windows, has no
// context menu and no developer tools.
//
// In the page:
//   window.<object_name>.<Method>(...args)  a promise of the method's result
//                                           (JSON-decoded), rejected with an
//                                           Error whose message is exactly
//                                           the method's error text; frozen.
//   window.<runtime_name>.EventsOn(name, fn) calls fn for each event `name`
//                                           and returns a function that stops
//                                           it; EventsOff(name) drops them all.
//
// Threads: Create, Run and the destructor belong to one thread, the GTK
// thread (the first window's creator); Run owns the GTK main loop. Every
// other operation may be called from any thread; the dialogs block their
// caller and must not be called on the window's own thread. Hooks run on the
// window's thread except before_close, which runs on a thread of its own so
// that a slow hook leaves the window responsive. Bound calls run on threads
// of their own (binding.h) and their replies go back through the main loop.
//
// Not provided: a drag region inside the page (the window keeps its own
// frame and title bar for moving it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/webview/binding.h"

namespace tarnvex::webview {

// One file of the embedded front end. `path` is absolute ("/index.html").
struct Asset {
  std::string path;
  std::string content_type;
  std::string_view bytes;  // must outlive the window
};

struct Colour {
  std::uint8_t r = 255, g = 255, b = 255, a = 255;
};

class Window;

struct WindowOptions {
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;   // 0: no minimum
  int min_height = 0;
  Colour background;   // shown until the page paints
  std::vector<Asset> assets;
  // Sent with every asset as the Content-Security-Policy header.
  std::string content_security_policy;
  // Names of the two objects the page sees on `window`.
  std::string object_name = "App";
  std::string runtime_name = "runtime";
  // The bound object; may be null. Must outlive the window.
  Binding* binding = nullptr;

  // Runs once the window exists, before the page loads.
  std::function<void(Window&)> on_startup;
  // Runs each time the page's document is ready.
  std::function<void(Window&)> on_dom_ready;
  // Runs when the window is asked to close (its close button or Quit); the
  // close always proceeds afterwards.
  std::function<void()> before_close;
  // Runs after the window's loop ended, on the thread that called Run.
  std::function<void()> on_shutdown;

  // Test builds only: lets a WebDriver session take over the window. Release
  // builds ignore it. It defaults to on when the environment has
  // TARNVEX_WEBDRIVER=1 (again only in test builds).
  bool automation = false;
};

struct FileFilter {
  std::string name;     // shown to the user
  std::string pattern;  // one or more globs separated by ";": "*.json;*.conf"
};

struct DialogOptions {
  std::string title;
  std::string default_directory;  // empty: the toolkit's choice
  std::string default_filename;   // save dialog only
  std::vector<FileFilter> filters;
};

// The automation switch exists in this build.
bool AutomationSupported();

class Window {
 public:
  // Opens the display (GTK) if needed and builds the window; nothing shows
  // until Run. Fails when there is no display.
  static Result<std::unique_ptr<Window>> Create(WindowOptions options);
  ~Window();

  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Shows the window, loads the page and runs until the window has closed;
  // then runs the shutdown hook. Call once.
  Result<void> Run();

  // Sends an event (no data) to the page's listeners.
  void Emit(std::string name);
  // Restores the window from minimised, shows it and gives it the focus.
  void Show();
  // Closes the window as its close button does (before-close hook first).
  void Quit();

  // Native file dialogs. The chosen path, or empty text when the user
  // cancelled. Not on the window's thread.
  Result<std::string> OpenFileDialog(const DialogOptions& options);
  Result<std::string> SaveFileDialog(const DialogOptions& options);

  struct State;

 private:
  explicit Window(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Result<std::string> FileDialog(const DialogOptions& options, bool save);
  std::shared_ptr<State> state_;
};

// Opens an http or https URL in the user's default browser. The URL reaches
// the browser as one argument; no shell is involved. Other schemes are
// refused.
Result<void> OpenURL(std::string_view url);

}  // namespace tarnvex::webview
