// The WireGuard profile record, its validation, the device configuration
// text, the key-free public view and its route revision. The engine and the
// desktop share this code, so both derive byte-identical views and revisions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/codec/ip.h"
#include "internal/codec/record.h"
#include "internal/errors/errors.h"

namespace tarnvex::wgclient {

inline constexpr std::string_view kProtocol = "wireguard";
inline constexpr std::string_view kSecurity =
    "WireGuard · classical identity · not Corvane hybrid/PQ";

// Limits of one profile.
inline constexpr std::int64_t kMinMTU = 576;
inline constexpr std::int64_t kMaxMTU = 1420;
inline constexpr std::size_t kMaxPeers = 32;
inline constexpr std::size_t kMaxAllowedIPs = 256;
inline constexpr std::size_t kMaxDNS = 16;

// Prefixes keep their host bits as written (10.8.0.2/24 stays so).
struct Peer {
  std::string public_key;     // base64
  std::string preshared_key;  // base64, optional
  std::string endpoint;       // host:port, IPv6 hosts in brackets
  std::vector<codec::IPPrefix> allowed_ips;
  std::int64_t keepalive = 0;  // seconds, 0 is off

  static codec::FieldList Fields() {
    return {codec::Field<&Peer::public_key>("public_key"),
            codec::Field<&Peer::preshared_key>("preshared_key").OmitEmpty(),
            codec::Field<&Peer::endpoint>("endpoint"),
            codec::Field<&Peer::allowed_ips>("allowed_ips"),
            codec::Field<&Peer::keepalive>("keepalive").OmitEmpty()};
  }
};

struct Config {
  std::string private_key;  // base64
  codec::IPPrefix address;  // the client's tunnel address and length
  std::int64_t mtu = 0;
  std::int64_t listen_port = 0;  // 0 lets the device choose
  std::vector<std::string> dns;  // shown, never applied
  std::vector<Peer> peers;

  static codec::FieldList Fields() {
    return {codec::Field<&Config::private_key>("private_key"),
            codec::Field<&Config::address>("address"),
            codec::Field<&Config::mtu>("mtu"),
            codec::Field<&Config::listen_port>("listen_port").OmitEmpty(),
            codec::Field<&Config::dns>("dns").OmitEmpty(),
            codec::Field<&Config::peers>("peers")};
  }
};

// The key-free view the manager reports and the desktop shows.
struct PublicConfig {
  std::string protocol;  // always kProtocol
  codec::IPPrefix address;
  std::int64_t mtu = 0;
  std::vector<std::string> endpoints;   // as configured, peer order
  std::vector<codec::IPPrefix> routes;  // all peers' allowed IPs as stored
  std::vector<std::string> dns;
  std::vector<std::string> peer_keys;  // base64 as stored
  std::string security;                // always kSecurity

  static codec::FieldList Fields() {
    return {codec::Field<&PublicConfig::protocol>("protocol"),
            codec::Field<&PublicConfig::address>("address"),
            codec::Field<&PublicConfig::mtu>("mtu"),
            codec::Field<&PublicConfig::endpoints>("endpoints"),
            codec::Field<&PublicConfig::routes>("routes"),
            codec::Field<&PublicConfig::dns>("dns").OmitEmpty(),
            codec::Field<&PublicConfig::peer_keys>("peer_keys"),
            codec::Field<&PublicConfig::security>("security")};
  }
};

// True for "wg-" followed by exactly 12 lowercase hex digits.
bool ValidID(std::string_view id);

// Decodes one key (padded standard base64 of exactly 32 bytes, canonical
// form only) into its 64 lowercase hex digits.
Result<std::string> key(std::string_view text);

// The profile rules; the first failing rule's message, nothing changed.
Result<void> Validate(const Config& c);

// The device "set" configuration lines (no operation line, no closing blank
// line). Validates first and returns Validate's error unchanged. The text
// carries the private key.
Result<std::string> UAPI(const Config& c);

// The public view of a profile.
PublicConfig Public(const Config& c);

// 64 lowercase hex digits: SHA-256 of the view's record JSON.
std::string RouteRevision(const PublicConfig& p);

}  // namespace tarnvex::wgclient
