// Shared pieces of the WireGuard tests: unique profile ids, real key pairs,
// profiles and installed records in a test platform root.
#pragma once

#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "internal/codec/encoding.h"
#include "internal/platform/accounts.h"
#include "internal/platform/fileops.h"
#include "internal/wgclient/config.h"
#include "internal/wgclient/files.h"
#include "internal/wgclient/install.h"

namespace tarnvex::wgclient::testing {

// A profile id no other test process uses at the same time.
inline std::string UniqueID() {
  static std::atomic<unsigned> counter{0};
  unsigned long long v = (static_cast<unsigned long long>(::getpid()) << 20) ^
                         (static_cast<unsigned long long>(counter++) << 8) ^
                         static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count() & 0xff);
  return fmt::format("wg-{:012x}", v & 0xffffffffffffull);
}

struct KeyPair {
  std::string private_key;  // base64
  std::string public_key;   // base64
};

inline KeyPair NewKeyPair() {
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &pkey);
  EVP_PKEY_CTX_free(ctx);
  std::vector<std::uint8_t> priv(32), pub(32);
  std::size_t len = 32;
  EVP_PKEY_get_raw_private_key(pkey, priv.data(), &len);
  len = 32;
  EVP_PKEY_get_raw_public_key(pkey, pub.data(), &len);
  EVP_PKEY_free(pkey);
  return {codec::Base64Encode(priv), codec::Base64Encode(pub)};
}

inline codec::IPPrefix P(std::string_view text) { return *codec::IPPrefix::Parse(text); }

// One peer at `endpoint` carrying `routes`.
inline Config Profile(const std::string& address, const std::string& endpoint, std::vector<std::string> routes,
                      const KeyPair& self = NewKeyPair(), const std::string& peer_key = NewKeyPair().public_key) {
  Config c;
  c.private_key = self.private_key;
  c.address = P(address);
  c.mtu = 1400;
  Peer peer;
  peer.public_key = peer_key;
  peer.endpoint = endpoint;
  for (const auto& r : routes) peer.allowed_ips.push_back(P(r));
  c.peers = {peer};
  return c;
}

inline Installed Record(const std::string& id, const Config& c, uid_t owner_uid = 4242) {
  Installed rec;
  rec.id = id;
  rec.owner = platform::SidForUid(owner_uid)->String();
  rec.use_system_dns = true;
  rec.config = c;
  return rec;
}

// Stores the record as an installation would (the state folder protected).
inline Result<void> StoreRecord(const Installed& rec) {
  TV_CHECK(platform::MkdirAll(StateDir(), 0755));
  TV_CHECK(setACL(StateDir(), true, true));
  std::string json = TV_TRY(codec::EncodeJSON(rec));
  TV_CHECK(writeExclusive(RecordPath(rec.id), json));
  return setACL(RecordPath(rec.id), false, false);
}

}  // namespace tarnvex::wgclient::testing
