// Interface names.
//
// An adapter is known by its long name (for example "Solvenor-" followed by a
// profile name, up to 41 bytes), but the kernel limits interface names to 15
// bytes. The device is created under a short kernel name derived from the long
// name by KernelName(), and the long name is set as the interface's alias and
// alternative name; lookups go through netlink by either.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"

namespace tarnvex::netif {

// Longest kernel interface name, in bytes.
inline constexpr std::size_t kMaxKernelNameLen = 15;
// Longest long name (the kernel's limit for alternative names, in bytes).
inline constexpr std::size_t kMaxLongNameLen = 127;

// The kernel name for the adapter with this long name: deterministic, at most
// 15 bytes of [a-z0-9-], made of up to four leading letters or digits of the
// long name (lower-cased), a '-' and hex digits of the long name's SHA-256, so
// that long names sharing a prefix get distinct kernel names.
std::string KernelName(std::string_view long_name);

// Checks a long name: 1 to 127 bytes of printable ASCII other than blank,
// '/' and ':', and not "." or "..". Else "invalid interface name %q".
Result<void> ValidateLongName(std::string_view long_name);

}  // namespace tarnvex::netif
