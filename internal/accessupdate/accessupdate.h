// Signed update channels: a small document that names one downloadable
// artifact (by URL, size and SHA-256) and carries the signed release
// manifest that vouches for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/codec/record.h"
#include "internal/errors/errors.h"

namespace tarnvex::accessupdate {

inline constexpr std::size_t kMaxEnvelope = 65536;
inline constexpr std::size_t kMaxDecodedPart = 16384;
inline constexpr std::int64_t kMaxChannelSize = 268435456;
inline constexpr std::string_view kClientComponent = "tarnvex-desktop-update-channel";
inline constexpr std::string_view kClientSchema = "corvane.access-update/v1";
inline constexpr std::string_view kRuntimeComponent = "tarnvex-network-runtime";
inline constexpr std::string_view kRuntimeSchema = "corvane.runtime-update/v1";
inline constexpr std::string_view kTempPrefix = "corvane-access-verify-";
inline constexpr std::string_view kUpdatePathPrefix = "/updates/access/";

// The update channel document.
struct Envelope {
  std::string payload;    // standard base64 of the Channel JSON
  std::string manifest;   // standard base64 of the signed release manifest
  std::string signature;  // the manifest's detached signature text
  static codec::FieldList Fields() {
    return {codec::Field<&Envelope::payload>("payload"), codec::Field<&Envelope::manifest>("manifest"),
            codec::Field<&Envelope::signature>("signature")};
  }
};

// The signed update target.
struct Channel {
  std::string schema;
  std::string version;
  std::uint64_t sequence = 0;
  std::string goos;
  std::string goarch;
  std::string kind;  // "windows-setup", "macos-zip" or "runtime-binary"
  std::string url;
  std::string sha256;
  std::int64_t size = 0;
  static codec::FieldList Fields() {
    return {codec::Field<&Channel::schema>("schema"),   codec::Field<&Channel::version>("version"),
            codec::Field<&Channel::sequence>("sequence"), codec::Field<&Channel::goos>("goos"),
            codec::Field<&Channel::goarch>("goarch"),   codec::Field<&Channel::kind>("kind"),
            codec::Field<&Channel::url>("url"),         codec::Field<&Channel::sha256>("sha256"),
            codec::Field<&Channel::size>("size")};
  }
};

// The update host this program was built for.
std::string_view UpdateHost();

// Accepts only https URLs on the update host under "/updates/access/" in
// clean form, without user information, port, query, fragment or a
// separately escaped path.
Result<void> AllowedURL(std::string_view url);
// The same against an explicit host.
Result<void> AllowedURLForHost(std::string_view url, std::string_view host);

// The desktop's own release sequence, fixed when the program is built; 10
// when the build setting is not a positive decimal number.
std::uint64_t Sequence();
// The sequence a build setting's text gives.
std::uint64_t sequenceFromText(std::string_view text);

// "https://" and the update host.
std::string Origin();
// The client feed and the engine component feed for a target platform.
std::string ChannelURL(std::string_view goos, std::string_view goarch);
std::string RuntimeChannelURL(std::string_view goos, std::string_view goarch);

// Verifies a client channel document against the built-in release key.
Result<Channel> Verify(std::string_view document, std::string_view goos, std::string_view goarch,
                       std::uint64_t minimum_sequence);

// Verifies a runtime channel document against the built-in release key.
Result<Channel> VerifyRuntime(std::string_view document, std::string_view goos, std::string_view goarch,
                              std::uint64_t minimum_sequence);

// The verification behind VerifyRuntime with every input explicit.
Result<Channel> verifyScoped(std::string_view document, std::string_view goos, std::string_view goarch,
                             std::uint64_t minimum_sequence, bool runtime, std::string_view public_key_pem,
                             std::string_view component, std::string_view schema);

// Checks a downloaded or staged file against the channel's size and SHA-256.
Result<void> VerifyArtifact(const std::string& path, const Channel& channel);

// "runtime-core.exe" / "runtime-core", "setup.exe" or "client.zip".
std::string ArtifactName(std::string_view kind, std::string_view goos);
inline std::string ArtifactName(const Channel& channel) { return ArtifactName(channel.kind, channel.goos); }

}  // namespace tarnvex::accessupdate
