// Signed release manifests with their detached signature and the artifact
// they vouch for, read from files as the updater reads them. The input is
// the manifest, the signature and the artifact, separated by NUL bytes; the
// expected component and platform are the ones the manifest names, so that
// the signature check runs. The signing key is a fixed fuzzing key.
//   - a manifest that verifies matches the artifact: its size and SHA-256;
//   - the returned manifest is the one in the file and round-trips through
//     JSON.
#include "fuzz/fixtures.h"
#include "fuzz/fuzz.h"
#include "internal/release/release.h"

using namespace tarnvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string key = fuzz::WriteScratch("release.pem", fuzz::ReleasePublicKeyPEM());
  const auto parts = fuzz::SplitNul(fuzz::AsText(data, size));
  const std::string_view manifest_text = parts[0];
  const std::string_view signature = parts.size() > 1 ? parts[1] : std::string_view();
  const std::string_view artifact = parts.size() > 2 ? parts[2] : std::string_view();

  release::Manifest named;
  (void)codec::DecodeJSON(release::TrimSpace(manifest_text), named, {.allow_unknown = true});
  const std::string manifest = fuzz::WriteScratch("manifest", manifest_text);
  const std::string sig = fuzz::WriteScratch("signature", signature);
  const std::string payload = fuzz::WriteScratch("artifact", artifact);
  auto m = release::Verify(payload, manifest, sig, key, named.component, named.goos, named.goarch, 1);
  if (!m) return 0;
  fuzz::NoteAccepted();

  TV_FUZZ_CHECK(m->format == release::kManifestFormat);
  TV_FUZZ_CHECK(m->size == static_cast<std::int64_t>(artifact.size()));
  auto digest = release::Digest(payload);
  TV_FUZZ_CHECK(digest.has_value() && *digest == m->sha256);
  TV_FUZZ_CHECK(*m == named);
  TV_FUZZ_JSON_ROUND_TRIP(*m);
  return 0;
}
