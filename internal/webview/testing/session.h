// Test support: a private X display (Xvfb) and session bus for the window
// and tray tests, started by the test process itself.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace tarnvex::webview::testing {

// Starts Xvfb on a free display and a private session bus (once per
// process), points DISPLAY, DBUS_SESSION_BUS_ADDRESS and the XDG folders at
// them and initialises GTK. Returns empty text when ready, else why the
// desktop cannot run here (for GTEST_SKIP).
std::string EnsureDesktopSession();

// Iterates the default main context until `done` holds or `timeout` passes;
// returns `done()`.
bool SpinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Runs `fn` on the main context's thread and waits for it (from another
// thread while that context is being iterated).
void RunOnMain(std::function<void()> fn);

// True in the sanitizer build.
bool UnderSanitizer();

// A new private directory under the system temporary directory, named with
// the test's mark and removed with everything in it when the test process
// ends (platform::testing::ProcessTempDir).
std::string TempDir(const std::string& prefix);

}  // namespace tarnvex::webview::testing
