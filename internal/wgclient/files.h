// Where the WireGuard profiles live, and the file-safety operations every
// WireGuard operation of the engine uses on them.
//
//   <Program Files>/SolvenorVPN/wireguard-state/      the state folder
//       <id>.json            the protected profile record
//       <id>.json.intent     "up\n" or "down\n"
//       <id>.json.routes.lock
//       <id>.json.retired    the record of a removed profile
//   <Program Files>/SolvenorVPN/wireguard/<id>/     the profile's program copy
//       core.exe, wintun.dll
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"
#include "internal/platform/fileops.h"

namespace tarnvex::wgclient {

inline constexpr std::size_t kMaxInput = 65536;
inline constexpr std::size_t kMaxIntent = 16;

std::string StateDir();
std::string RecordPath(std::string_view id);
std::string IntentPath(std::string_view id);
std::string RouteLockPath(std::string_view id);
std::string RetiredPath(std::string_view id);
// "<Program Files>/SolvenorVPN/wireguard/<id>"
std::string ProgramDir(std::string_view id);
// The adapter library the desktop ships.
std::string ShippedWintunPath();
// "CorvaneWireGuard-" + id
std::string ServiceName(std::string_view id);
// "\\.\pipe\trevlon-corvane-wireguard-" + id
std::string PipeName(std::string_view id);

// The process holds the Administrators membership in force (an elevated
// administrator or LocalSystem), else "WireGuard system installation
// requires administrator authentication".
Result<void> requireAdmin();
// A SID in its exact canonical form, else "invalid WireGuard owner SID".
Result<void> validateOwner(std::string_view sid);
// The path itself (not followed) must be a regular file ("WireGuard input
// must be regular"); opened for reading.
Result<platform::UniqueFd> openRegular(const std::string& path);
// openRegular, then at most `bound` bytes: "invalid WireGuard input file"
// when the file is not regular or larger than the bound by its size,
// "WireGuard input exceeds bound" when more is read.
Result<std::string> readInput(const std::string& path, std::size_t bound);
// The trusted-path test, then for the path and every folder above it: no
// link ("reparse point refused") and a trusted owner ("WireGuard system file
// has untrusted owner").
Result<void> protectedFile(const std::string& path);
// The running program lies in a protected location.
Result<void> trustedSelf();
// Full access for LocalSystem and Administrators (inherited by children
// with `inherit`), and read and execute for Users on the object itself with
// `users`; nothing inherited from the parent.
Result<void> setACL(const std::string& path, bool inherit, bool users);
// Creates the file only when it does not exist, writes, flushes, closes.
Result<void> writeExclusive(const std::string& path, std::string_view data);
// A protected temporary file in the state folder ("<prefix><random digits>")
// holding `data`, flushed, renamed over `target`; removed on failure.
Result<void> replaceProtected(std::string_view prefix, const std::string& target, std::string_view data);

// 64 lowercase hex digits of the SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);

}  // namespace tarnvex::wgclient
