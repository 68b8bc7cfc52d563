#include "internal/platform/folders.h"

#include <cstdlib>

#ifndef TV_DEFAULT_PLATFORM_ROOT
#define TV_DEFAULT_PLATFORM_ROOT "/opt/solvenor-root"
#endif

namespace tarnvex::platform {

namespace {

std::string Clean(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string Root() {
  const char* env = std::getenv(kRootEnv);
  // Only an absolute setting counts; anything else keeps the built-in root.
  if (env != nullptr && env[0] == '/') return Clean(env);
  return Clean(TV_DEFAULT_PLATFORM_ROOT);
}

std::string ProgramFiles() { return Root() + "/Program Files"; }
std::string ProgramData() { return Root() + "/ProgramData"; }
std::string WindowsDir() { return Root() + "/Windows"; }
std::string PipeDir() { return Root() + "/pipe"; }

Result<std::string> UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] != '\0') {
    if (xdg[0] != '/') return errors::Fail(errors::New("path in $XDG_CONFIG_HOME is relative"));
    return Clean(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    return errors::Fail(errors::New("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  }
  return Clean(home) + "/.config";
}

}  // namespace tarnvex::platform
