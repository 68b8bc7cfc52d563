// The WireGuard configuration-file reader: "[Interface]" and "[Peer]"
// sections of "Key = Value" lines with "#" comments, restricted to the keys
// a profile can carry. The result is a validated profile.
#pragma once

#include <string_view>

#include "internal/errors/errors.h"
#include "internal/wgclient/config.h"

namespace tarnvex::wgclient {

inline constexpr std::size_t kMaxConfigText = 65536;
inline constexpr std::int64_t kDefaultMTU = 1380;

// Reads one configuration text (1 to 65536 bytes). The result passes
// Validate; the first problem found is the error.
Result<Config> Parse(std::string_view text);

}  // namespace tarnvex::wgclient
