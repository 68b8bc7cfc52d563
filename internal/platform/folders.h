// Known folders. The system folders live under one platform root: the build's
// default, or the folder named by the environment variable TVX_PLATFORM_ROOT
// (used by tests and demonstrations; trusted-path checks still apply to it).
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/errors.h"

namespace tarnvex::platform {

inline constexpr const char* kRootEnv = "TVX_PLATFORM_ROOT";

// The platform root, an absolute path in clean form (see CleanPath).
std::string Root();
// "<root>/Program Files"
std::string ProgramFiles();
// "<root>/ProgramData"
std::string ProgramData();
// "<root>/Windows"
std::string WindowsDir();
// "<root>/pipe": the named-pipe namespace.
std::string PipeDir();
// The user's configuration folder: $XDG_CONFIG_HOME, else $HOME/.config (cleaned).
Result<std::string> UserConfigDir();

// Slash-style lexical cleaning: no repeated separators, no "." elements,
// ".." resolved, no trailing separator; "." for an empty result.
std::string CleanPath(std::string_view p);
// True for an absolute path already in that clean form ("/" included).
bool IsCleanAbsolute(std::string_view p);

}  // namespace tarnvex::platform
