// Resource catalogues: the server-signed list of web pages and services that
// one client's allocation lets it reach, with names and groups for the
// desktop's resource view.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/codec/record.h"
#include "internal/codec/time.h"
#include "internal/errors/errors.h"
#include "internal/identity/bundle.h"
#include "internal/identity/proof.h"
#include "internal/profile/network_access.h"

namespace tarnvex::vpn {

inline constexpr std::string_view kResourceCatalogSchema = "corvane.resource-catalog/v1";
inline constexpr std::string_view kResourceCatalogDomain = "corvane/resource-catalog/v1";
inline constexpr std::size_t kMaxCatalogEntries = 32;
// The JSON of a whole catalogue, proof included.
inline constexpr std::size_t kMaxCatalogJSON = 28672;
inline constexpr std::size_t kMaxResourceName = 80;
inline constexpr std::size_t kMaxResourceGroup = 40;
inline constexpr std::size_t kMaxResourceURL = 1024;

struct ResourceEntry {
  std::string id;
  std::string name;
  std::string type;  // "tcp", "udp", "web", "icmp" or "network"
  std::string group;
  std::string address;  // "a.b.c.d/n" or "a.b.c.d"
  std::uint16_t port = 0;
  std::string url;  // web only

  static codec::FieldList Fields() {
    return {codec::Field<&ResourceEntry::id>("id"),
            codec::Field<&ResourceEntry::name>("name"),
            codec::Field<&ResourceEntry::type>("type"),
            codec::Field<&ResourceEntry::group>("group").OmitEmpty(),
            codec::Field<&ResourceEntry::address>("address"),
            codec::Field<&ResourceEntry::port>("port").OmitEmpty(),
            codec::Field<&ResourceEntry::url>("url").OmitEmpty()};
  }
  friend bool operator==(const ResourceEntry&, const ResourceEntry&) = default;

  // The first failed rule, or nothing.
  Result<void> Validate() const;
};

struct ResourceCatalog {
  std::string schema;
  std::string network_id;
  std::string client_fingerprint;
  std::uint64_t revision = 0;
  codec::Time issued_at;
  std::vector<ResourceEntry> entries;  // an empty list is written as null
  identity::Bundle server;
  identity::ProofSet proof;

  static codec::FieldList Fields() {
    return {codec::Field<&ResourceCatalog::schema>("schema"),
            codec::Field<&ResourceCatalog::network_id>("network_id"),
            codec::Field<&ResourceCatalog::client_fingerprint>("client_fingerprint"),
            codec::Field<&ResourceCatalog::revision>("revision"),
            codec::Field<&ResourceCatalog::issued_at>("issued_at"),
            codec::Field<&ResourceCatalog::entries>("entries"),
            codec::Field<&ResourceCatalog::server>("server"),
            codec::Field<&ResourceCatalog::proof>("proof")};
  }
  // Member by member; times by instant and UTC offset.
  friend bool operator==(const ResourceCatalog& a, const ResourceCatalog& b) {
    return a.schema == b.schema && a.network_id == b.network_id &&
           a.client_fingerprint == b.client_fingerprint && a.revision == b.revision &&
           SameTime(a.issued_at, b.issued_at) && a.entries == b.entries && a.server == b.server &&
           a.proof == b.proof;
  }

  // Scope and pins, the entries, the transport bound, then the server's proof.
  Result<void> Verify(std::string_view server_fingerprint, std::string_view client_fingerprint,
                      std::string_view network_id) const;

  // Signs the catalogue with the server's identity (tests and tools;
  // catalogues are published by the VPN server).
  Result<void> Sign(const identity::Bundle& server_bundle, const identity::Secrets& secrets);
};

// The label rule of names and groups: valid UTF-8, at most `limit` code
// points, no white space at either end, no control characters; empty only
// when `empty_ok`.
bool ResourceLabel(std::string_view text, std::size_t limit, bool empty_ok);

// Whether the allocation's rules let the client reach `entry` at time `at`.
bool ResourceAllowed(const codec::Time& at, const ResourceEntry& entry, const NetworkSpec& spec);

// Every entry, in order, must be allowed by `spec` at `at`; else "resource is
// outside the current signed access: <id>".
Result<void> CheckResourcesAllowed(const ResourceCatalog& catalog, const NetworkSpec& spec,
                                   const codec::Time& at);

// The replacement rule for a stored catalogue: the stored one must verify,
// and the new one (already verified) must carry a higher revision or be
// identical to the stored one.
Result<void> CheckCatalogProgress(std::string_view server_fingerprint,
                                  std::string_view client_fingerprint, std::string_view network_id,
                                  const ResourceCatalog& stored, const ResourceCatalog& next);

}  // namespace tarnvex::vpn
