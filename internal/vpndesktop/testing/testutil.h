// Test support for the desktop's application object.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "internal/errors/errors.h"
#include "internal/vpndesktop/app.h"
#include "internal/webview/binding.h"

namespace tarnvex::vpndesktop::testing {

// A fresh private folder for one test's settings, removed afterwards.
class SettingsDir {
 public:
  SettingsDir();
  ~SettingsDir();
  // "<dir>/SolvenorVPN"
  const std::string& Dir() const { return dir_; }
  std::string Settings() const { return dir_ + "/settings.json"; }
  std::string Activity() const { return dir_ + "/activity.json"; }

 private:
  std::string base_;
  std::string dir_;
};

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

// Writes `data` to `path` as a private file of the current user.
void WritePrivate(const std::string& path, const std::string& data);
std::string ReadAll(const std::string& path);

// One call through the binding, waited for: the result text, or the error
// text prefixed with "error: ".
std::string Call(webview::Binding& binding, const std::string& method, const std::string& args_json);

}  // namespace tarnvex::vpndesktop::testing
