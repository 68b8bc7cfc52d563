// May an installed file be trusted: no account other than LocalSystem,
// Administrators or TrustedInstaller can have written, replaced or
// re-permissioned it or any folder above it.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/errors/errors.h"
#include "internal/platform/security.h"

namespace tarnvex::windowssecurity {

// Rights that only a trusted account may hold on a path component.
inline constexpr std::uint32_t kFileWriteCapableMask = 0x500D0156;
inline constexpr std::uint32_t kDirectoryWriteCapableMask = 0x500D0150;

// Checks the absolute, clean `path` and every folder above it up to "/":
// each must exist and not be a link ("installed path missing or linked"),
// be owned by LocalSystem or Administrators, and grant no write-capable right
// to another account ("installed file writable by non-administrator").
// Other errors: "invalid installed path", "installed path has no DACL",
// "unverifiable installed ACE"; platform failures are returned unchanged.
Result<void> TrustedSystemPath(std::string_view path);

// The owner and access-list test of one component (exposed for tests).
Result<void> checkInstalledSecurity(const platform::SecurityDescriptor& sd, bool directory);

}  // namespace tarnvex::windowssecurity
