/*
 * Works out the program's folders from environment variables and a built-in default, and passes
 * each setting through CleanPath. The system folders are fixed names appended to Root(), which
 * reads the environment anew on each call, so a changed setting takes effect at once. Cleaning is
 * purely textual: the disk is not consulted and links are not resolved.
 */
#include "internal/platform/folders.h"

#include <vector>

#include <cstdlib>

#ifndef TV_DEFAULT_PLATFORM_ROOT
#define TV_DEFAULT_PLATFORM_ROOT "/opt/solvenor-root"
#endif

namespace tarnvex::platform {

std::string Root() {
  const char* env = std::getenv(kRootEnv);
  // Only an absolute setting counts; anything else keeps the built-in root.
  if (env != nullptr && env[0] == '/') return CleanPath(env);
  return CleanPath(TV_DEFAULT_PLATFORM_ROOT);
}

std::string ProgramFiles() { return Root() + "/Program Files"; }
std::string ProgramData() { return Root() + "/ProgramData"; }
std::string WindowsDir() { return Root() + "/Windows"; }
std::string PipeDir() { return Root() + "/pipe"; }

Result<std::string> UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] != '\0') {
    // A relative setting is an error and does not fall back to $HOME; only an unset or empty one
    // does.
    if (xdg[0] != '/') return errors::Fail(errors::New("path in $XDG_CONFIG_HOME is relative"));
    return CleanPath(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    return errors::Fail(errors::New("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  }
  return CleanPath(std::string(home) + "/.config");
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // The bound includes p.size() so that the last element is handled too; after it j is p.size(),
  // and i moves past the end. A trailing slash only adds an empty element, which is dropped.
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    if (e.empty() || e == ".") {
    } else if (e == "..") {
      // ".." removes the element before it unless that is itself a kept "..": "a/../.." gives
      // "..", and "../../a" stays whole. At the root there is nothing above, so "/../a" gives
      // "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
    } else {
      parts.push_back(e);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

bool IsCleanAbsolute(std::string_view p) { return !p.empty() && p.front() == '/' && CleanPath(p) == p; }

}  // namespace tarnvex::platform
