// The desktop's build-information record.
#pragma once

#include <cstdint>
#include <string>

namespace tarnvex::desktop {

// The desktop's release sequence of this build.
inline constexpr std::uint64_t kReleaseSequence = 34;

// The record as one line of JSON, ended by a newline.
std::string BuildInfoLine();

}  // namespace tarnvex::desktop
