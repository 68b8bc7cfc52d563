// The WireGuard profile record, its validation, the device configuration
// text, the key-free public view and its route revision. The engine and the
// desktop share this code, so both derive byte-identical views and revisions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/wgclient/prefix.h"

namespace tarnvex::wgclient {

inline constexpr std::string_view kProtocol = "wireguard";
inline constexpr std::string_view kSecurity = "WireGuard \xc2\xb7 classical identity \xc2\xb7 not Corvane hybrid/PQ";

// Limits of one profile.
inline constexpr std::int64_t kMinMTU = 576;
inline constexpr std::int64_t kMaxMTU = 1420;
inline constexpr std::size_t kMaxPeers = 32;
inline constexpr std::size_t kMaxAllowedIPs = 256;
inline constexpr std::size_t kMaxDNS = 16;

struct Peer {
  std::string public_key;     // "public_key", base64
  std::string preshared_key;  // "preshared_key", omitted when empty
  std::string endpoint;       // "endpoint", host:port
  std::vector<Prefix> allowed_ips;  // "allowed_ips"
  std::int64_t keepalive = 0;       // "keepalive", omitted when 0
};

struct Config {
  std::string private_key;  // "private_key", base64
  Prefix address;           // "address", host bits kept
  std::int64_t mtu = 0;     // "mtu"
  std::int64_t listen_port = 0;   // "listen_port", omitted when 0
  std::vector<std::string> dns;   // "dns", omitted when empty; shown, never applied
  std::vector<Peer> peers;        // "peers"
};

// The key-free view the manager reports and the desktop shows.
struct PublicConfig {
  std::string protocol;                // "protocol": always kProtocol
  Prefix address;                      // "address"
  std::int64_t mtu = 0;                // "mtu"
  std::vector<std::string> endpoints;  // "endpoints": as configured, peer order
  std::vector<Prefix> routes;          // "routes": all peers' allowed IPs as stored
  std::vector<std::string> dns;        // "dns", omitted when empty
  std::vector<std::string> peer_keys;  // "peer_keys": base64 as stored
  std::string security;                // "security": always kSecurity
};

// True for "wg-" followed by exactly 12 lowercase hex digits.
bool ValidID(std::string_view id);

// Decodes one key (padded standard base64 of exactly 32 bytes, canonical
// form only) into its 64 lowercase hex digits.
Result<std::string> key(std::string_view text);

// The profile rules; the first failing rule's message, nothing changed.
Result<void> Validate(const Config& c);

// The device "set" configuration lines (no operation line, no closing blank
// line). Validates first and returns Validate's error unchanged.
Result<std::string> UAPI(const Config& c);

// The public view of a profile.
PublicConfig Public(const Config& c);

// The view's compact JSON encoding, as every record of the system is written.
std::string PublicJSON(const PublicConfig& p);

// 64 lowercase hex digits: SHA-256 of PublicJSON(p).
std::string RouteRevision(const PublicConfig& p);

}  // namespace tarnvex::wgclient
