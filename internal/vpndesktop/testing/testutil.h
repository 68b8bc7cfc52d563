// Test support for the desktop's application object.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "internal/desktopfiles/testing/testutil.h"
#include "internal/errors/errors.h"
#include "internal/vpndesktop/app.h"
#include "internal/webview/binding.h"

namespace tarnvex::vpndesktop::testing {

// A clock the test moves by hand.
class FakeClock {
 public:
  FakeClock() : now_(std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))) {}
  std::chrono::system_clock::time_point Now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }

 private:
  std::mutex mu_;
  std::chrono::system_clock::time_point now_;
};

// One call through the binding, waited for: the result text, or the error
// text prefixed with "error: ".
std::string Call(webview::Binding& binding, const std::string& method, const std::string& args_json);

}  // namespace tarnvex::vpndesktop::testing
