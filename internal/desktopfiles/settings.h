// The desktop's settings file and private files, and the name patterns its
// records are checked against.
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/errors.h"
#include "internal/desktopfiles/records.h"

namespace tarnvex::vpndesktop {

// ---- Settings and private files ---------------------------------------------

// Reads the settings file over the defaults; a missing file gives the
// defaults. Errors carry the fixed texts of the settings rules.
Result<Configuration> readConfig(const std::string& path);
// Replaces the settings file with `cfg` (two-space indentation), through a
// private temporary file in a private settings folder.
Result<void> saveConfig(const std::string& path, const Configuration& cfg);
bool validProfile(const Profile& p);
// The private-file check: a regular file (not a link) whose access list
// admits only the current user and LocalSystem. A missing file gives the
// look-up's error (errno ENOENT).
Result<void> checkPrivate(const std::string& path);
// Gives `path` the protected access list "LocalSystem and the current user,
// full access" (inherited by the contents when `inheritable`).
Result<void> protectPrivate(const std::string& path, bool inheritable);

// ---- Patterns ----------------------------------------------------------------
bool IsEventToken(std::string_view s);    // ^[a-z][a-z0-9-]{0,63}$
bool IsProfileName(std::string_view s);   // ^[a-z][a-z0-9-]{0,31}$
bool IsTunnelDevice(std::string_view s);  // ^(utun|tvex)[0-9]{1,5}$
bool IsNativeAdapter(std::string_view s); // ^Solvenor-[a-z][a-z0-9-]{0,31}$

}  // namespace tarnvex::vpndesktop
