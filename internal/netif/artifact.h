// The adapter library file ("wintun.dll") that ships beside the programs.
//
// On this platform the adapter is the kernel TUN device, and the file is a
// small stand-in made by the build. Its SHA-256, computed when the build is
// configured, is compiled in here as the one expected digest: every check of
// a shipped "wintun.dll" compares against WintunArtifactDigest().
#pragma once

#include <string_view>

namespace tarnvex::netif {

// The file name of the adapter library.
inline constexpr std::string_view kWintunArtifactName = "wintun.dll";

// The expected SHA-256 of the shipped adapter library, 64 lowercase hex
// characters.
std::string_view WintunArtifactDigest();

// Where the build put the file (programs get a copy beside their executable
// through the CMake function tv_place_wintun_artifact).
std::string_view WintunArtifactPath();

}  // namespace tarnvex::netif
