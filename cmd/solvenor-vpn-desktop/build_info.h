// The desktop's build-information record.
#pragma once

#include <cstdint>
#include <string>

namespace tarnvex::desktop {

// The record as one line of JSON, ended by a newline.
std::string BuildInfoLine();

}  // namespace tarnvex::desktop
