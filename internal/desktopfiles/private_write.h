// Replacing one of the desktop's private files.
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/errors.h"

namespace tarnvex::vpndesktop {

// Creates the folder `dir` when missing and gives it the private inheritable
// access list; a folder that is a file or a link is refused with `dir_error`.
Result<void> preparePrivateDir(const std::string& dir, std::string_view dir_error);

// Writes `data` to `target` through a new private temporary file named
// `temp_prefix` + a random number in the target's folder, flushed and moved
// over the target. A failure leaves the target untouched and no temporary
// file behind.
Result<void> replacePrivateFile(const std::string& target, std::string_view temp_prefix, std::string_view data);

}  // namespace tarnvex::vpndesktop
