/*
 * Gives a test a temporary base folder, removed with all its contents on destruction; the settings
 * folder inside it appears only once something creates it, as WritePrivate does before writing and
 * applying the private access list.
 */
#include "internal/desktopfiles/testing/testutil.h"

#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/desktopfiles/settings.h"
#include "internal/platform/testing.h"

namespace tarnvex::vpndesktop::testing {

SettingsDir::SettingsDir() {
  base_ = platform::testing::MakeTempDir("tv-vpndesktop-");
  dir_ = base_ + "/SolvenorVPN";
}

SettingsDir::~SettingsDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(base_, ec);
}

void WritePrivate(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  (void)protectPrivate(path, false);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  // A file that cannot be opened yields an empty string.
  s << in.rdbuf();
  return s.str();
}

}  // namespace tarnvex::vpndesktop::testing
