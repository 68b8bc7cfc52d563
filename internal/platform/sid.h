// Security identifiers: the account names of the system.
//
// A SID is written "S-1-<authority>-<sub>-<sub>...". Parsing accepts what the
// Windows string conversion accepts (upper or lower case "S", surplus leading
// zeros, a hexadecimal authority written "0x...", and the common two-letter
// abbreviations such as "SY"); String() gives the canonical form.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"

namespace tarnvex::platform {

inline constexpr std::string_view kLocalSystemSid = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";
inline constexpr std::string_view kAuthenticatedUsersSid = "S-1-5-11";
inline constexpr std::string_view kEveryoneSid = "S-1-1-0";
inline constexpr std::string_view kTrustedInstallerSid =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// The most sub-authorities a SID may carry.
inline constexpr std::size_t kMaxSubAuthorities = 15;

struct Sid {
  std::uint64_t authority = 0;  // 48 bits
  std::vector<std::uint32_t> sub;

  std::string String() const;
  bool operator==(const Sid&) const = default;
};

// "malformed SID"; returned (marked) by ParseSid.
const errors::Error& ErrMalformedSid();

// Parses a SID string or a known abbreviation ("SY", "BA", "AU", "WD", ...).
Result<Sid> ParseSid(std::string_view text);
// ParseSid followed by String().
Result<std::string> CanonicalSid(std::string_view text);

// The SID of the virtual service account "NT SERVICE\<service>":
// S-1-5-80- followed by the SHA-1 of the UTF-16LE upper-case name, read as
// five little-endian 32-bit numbers.
Result<Sid> VirtualServiceSid(std::string_view service);

}  // namespace tarnvex::platform
