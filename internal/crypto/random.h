// The cryptographic random source.
#pragma once

#include <cstdint>
#include <span>

#include "internal/errors/errors.h"

namespace tarnvex::crypto {

// Fills `out` with bytes from the operating system's cryptographic random
// generator (through the library's DRBG).
Result<void> RandomBytes(std::span<std::uint8_t> out);

}  // namespace tarnvex::crypto
