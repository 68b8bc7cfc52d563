// Test support for the runtime upgrade: signed runtime channel documents
// under the development build's test release key.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string>

#include "internal/accessupdate/accessupdate.h"
#include "internal/codec/encoding.h"
#include "internal/codec/record.h"
#include "internal/crypto/hash.h"
#include "internal/release/testing.h"

namespace tarnvex::vpn::testing {

// A runtime channel for an executable of `size` bytes and lowercase hex
// SHA-256 `sha256`, release `sequence`.
inline accessupdate::Channel RuntimeChannel(std::string sha256, std::int64_t size, std::uint64_t sequence,
                                            std::string version = "0.2.3-preview.13") {
  accessupdate::Channel ch;
  ch.schema = std::string(accessupdate::kRuntimeSchema);
  ch.version = std::move(version);
  ch.sequence = sequence;
  ch.goos = "windows";
  ch.goarch = "amd64";
  ch.kind = "runtime-binary";
  ch.url = fmt::format("https://{}/updates/access/runtime/runtime-core.exe", accessupdate::UpdateHost());
  ch.sha256 = std::move(sha256);
  ch.size = size;
  return ch;
}

// The channel document of `ch`, its manifest signed with the test release
// key (or, with `other_key`, with an unrelated one).
inline Result<std::string> RuntimeEnvelope(const accessupdate::Channel& ch, bool other_key = false) {
  const std::string payload = TV_TRY(codec::EncodeJSON(ch));
  const std::string manifest = fmt::format(
      R"({{"format":"trevlon-release-v1","component":"{}","version":"{}","sequence":{},"goos":"windows","goarch":"amd64","size":{},"sha256":"{}","created_unix":1700000000}})",
      accessupdate::kRuntimeComponent, ch.version, ch.sequence, payload.size(),
      codec::HexEncode(crypto::Sha256(codec::AsBytes(payload))));
  accessupdate::Envelope env;
  env.signature = other_key ? TV_TRY(release::testing::SignWithOtherKey(manifest))
                            : TV_TRY(release::testing::SignManifest(manifest));
  env.payload = codec::Base64Encode(codec::AsBytes(payload));
  env.manifest = codec::Base64Encode(codec::AsBytes(manifest));
  return codec::EncodeJSON(env);
}

}  // namespace tarnvex::vpn::testing
