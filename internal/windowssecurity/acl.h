// Access lists of files and folders.
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/errors.h"

namespace tarnvex::windowssecurity {

// Replaces the access list of `path` with the DACL of `sddl`, protected
// (nothing inherited from the parent); owner and group are untouched. A
// string without a DACL gives Windows error 4312. A final link is refused.
Result<void> setWindowsACL(const std::string& path, std::string_view sddl);

// Gives the folder the protected access list "full access for LocalSystem
// and the current user, inherited by its contents". A missing path, a link or
// anything but a folder: "VPN identity directory must not be a link"; a
// folder owned by another account (not the current one, not LocalSystem):
// "VPN identity directory is owned by another account".
Result<void> protectEndpointDirectory(const std::string& dir);

}  // namespace tarnvex::windowssecurity
