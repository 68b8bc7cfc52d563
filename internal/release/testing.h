// Test-only helpers: signing with the throw-away release key that a
// development build generates. Never linked into a program.
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/errors.h"

namespace tarnvex::release::testing {

// The unpadded base64 signature of the manifest text under the test key.
Result<std::string> SignManifest(std::string_view manifest_text);
// The same signature under an unrelated, freshly generated key.
Result<std::string> SignWithOtherKey(std::string_view manifest_text);

}  // namespace tarnvex::release::testing
