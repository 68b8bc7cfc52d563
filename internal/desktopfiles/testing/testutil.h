// Test support for the desktop's files: a settings folder per test, and
// reading and writing whole files.
#pragma once

#include <string>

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

// Writes `data` to `path` as a private file of the current user.
void WritePrivate(const std::string& path, const std::string& data);
std::string ReadAll(const std::string& path);

}  // namespace tarnvex::vpndesktop::testing
