// Signed release manifests: a small JSON document, signed with the release
// key, that names one artifact (component, version, sequence, platform) and
// fixes its size and SHA-256.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/codec/record.h"
#include "internal/errors/errors.h"

namespace tarnvex::release {

inline constexpr std::string_view kManifestFormat = "trevlon-release-v1";
// The PEM block type of the release public key.
inline constexpr std::string_view kPublicKeyLabel = "TREVLON RELEASE PUBLIC KEY";
inline constexpr std::size_t kMaxManifest = 16384;
inline constexpr std::size_t kMaxSignature = 512;
inline constexpr std::size_t kMaxPublicKey = 8192;
inline constexpr std::int64_t kMaxArtifact = 1073741824;

struct Manifest {
  std::string format;
  std::string component;
  std::string version;
  std::uint64_t sequence = 0;
  std::string goos;
  std::string goarch;
  std::int64_t size = 0;
  std::string sha256;
  std::int64_t created_unix = 0;

  friend bool operator==(const Manifest&, const Manifest&) = default;
  static codec::FieldList Fields() {
    return {codec::Field<&Manifest::format>("format"),
            codec::Field<&Manifest::component>("component"),
            codec::Field<&Manifest::version>("version"),
            codec::Field<&Manifest::sequence>("sequence"),
            codec::Field<&Manifest::goos>("goos"),
            codec::Field<&Manifest::goarch>("goarch"),
            codec::Field<&Manifest::size>("size"),
            codec::Field<&Manifest::sha256>("sha256"),
            codec::Field<&Manifest::created_unix>("created_unix")};
  }
};

// The release public key built into this program: one PEM block of type
// kPublicKeyLabel (145 characters with its final newline).
std::string_view BuiltInPublicKey();

// The signed message: "TrevLon release manifest v1", a zero byte, then the
// manifest text with surrounding white space removed.
std::string SignedMessage(std::string_view manifest_text);

// Verifies the manifest file, its detached signature and the artifact
// against the public key file and the caller's expectations; returns the
// manifest only when everything holds.
Result<Manifest> Verify(const std::string& artifact_path, const std::string& manifest_path,
                        const std::string& signature_path, const std::string& public_key_path,
                        std::string_view component, std::string_view goos, std::string_view goarch,
                        std::uint64_t minimum_sequence);

// Lowercase hex SHA-256 of the file's whole content, or the open or read
// error unchanged.
Result<std::string> Digest(const std::string& path);

// White space as the manifest trimming sees it (ASCII and Unicode spaces).
std::string_view TrimSpace(std::string_view text);

}  // namespace tarnvex::release
