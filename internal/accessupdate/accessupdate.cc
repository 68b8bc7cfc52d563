/*
 * Checks signed update channel documents and the artifacts they name. In verifyScoped the JSON
 * envelope is decoded, its parts are written to a private temporary folder because release::Verify
 * takes file paths, and the payload is read as a Channel only after the signed manifest has
 * vouched for it. The channel must then agree with the manifest, the caller's platform and the URL
 * rules. VerifyArtifact later compares a file on disk with such a channel, so it relies on the
 * caller passing one that was verified.
 */
#include "internal/accessupdate/accessupdate.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "internal/codec/encoding.h"
#include "internal/platform/fileops.h"
#include "internal/platform/folders.h"
#include "internal/release/release.h"

namespace tarnvex::accessupdate {
namespace {

const char* const kURLRefused = "update URL must remain on the configured HTTPS distribution origin";

// Strict decoding of one JSON value with a message of its own for trailing data.
template <class T>
Result<void> DecodeStrict(std::string_view data, T& out) {
  codec::JSONReader r(data);
  TV_CHECK(codec::ReadJSON(r, out));
  if (!r.AtEnd()) return errors::Fail(errors::New("trailing update metadata"));
  return {};
}

// A private folder in the system temporary directory, removed with its
// contents when the object goes.
class TempDir {
 public:
  static Result<TempDir> Make() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string tmpl = (base / (std::string(kTempPrefix) + "XXXXXX")).string();
    // mkdtemp replaces the six X characters in place and creates the folder for its owner alone,
    // so tmpl holds the real name afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return errors::Fail(errors::PathError("mkdirtemp", tmpl, errno));
    }
    TempDir d;
    d.path_ = tmpl;
    return d;
  }
  // Make returns its object by moving it into the Result. Clearing the source path keeps the
  // moved-from object's destructor from deleting the folder while the new owner still uses it.
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  TempDir() = default;
  std::string path_;
};

Result<void> WritePrivate(const std::string& path, std::string_view data) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return errors::Fail(errors::PathError("open", path, errno));
  // The umask can take bits away from the mode given to open, so the mode is set again on the
  // descriptor.
  if (::fchmod(fd.Get(), 0600) != 0) return errors::Fail(errors::PathError("chmod", path, errno));
  std::size_t done = 0;
  // write may take fewer bytes than asked, so done advances by what was accepted; an interrupted
  // call is retried from the same place.
  while (done < data.size()) {
    const ssize_t n = ::write(fd.Get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::PathError("write", path, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  // Release gives up ownership first, so the descriptor isn't closed twice, and an error that
  // close reports still fails the write.
  if (::close(fd.Release()) != 0) return errors::Fail(errors::PathError("close", path, errno));
  return {};
}

// Gives the one kind allowed for a scope and platform, or nothing, which verifyScoped refuses. For
// windows/amd64 the scope decides between runtime-binary and windows-setup.
std::optional<std::string_view> ExpectedKind(bool runtime, std::string_view goos, std::string_view goarch) {
  if (runtime) {
    if ((goos == "windows" && goarch == "amd64") || (goos == "darwin" && (goarch == "arm64" || goarch == "amd64"))) {
      return "runtime-binary";
    }
    return std::nullopt;
  }
  if (goos == "windows" && goarch == "amd64") return "windows-setup";
  if (goos == "darwin" && goarch == "universal") return "macos-zip";
  return std::nullopt;
}

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Whether a path byte stays as it is in the default escaping of a URL path.
bool PathByteUnescaped(unsigned char c) {
  if (IsAlnum(static_cast<char>(c))) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

std::string EscapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    if (PathByteUnescaped(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> UnescapePath(std::string_view p) {
  std::string out;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') {
      out.push_back(p[i]);
      continue;
    }
    if (i + 2 >= p.size()) return std::nullopt;
    const int hi = codec::HexDigitValue(p[i + 1]), lo = codec::HexDigitValue(p[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

std::string_view UpdateHost() { return TV_UPDATE_HOST; }

// One character that isn't a digit, a sign or space included, discards the whole text: "12a" gives
// 10, not 12.
std::uint64_t sequenceFromText(std::string_view text) {
  std::uint64_t v = 0;
  if (text.empty()) return 10;
  for (char c : text) {
    if (c < '0' || c > '9') return 10;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v at 1844674407370955161 a last digit of 5 still
    // fits and gives UINT64_MAX, while 6 lowers the limit by one and returns 10.
    if (v > (UINT64_MAX - d) / 10) return 10;
    v = v * 10 + d;
  }
  return v == 0 ? 10 : v;
}

std::uint64_t Sequence() { return sequenceFromText(TV_CLIENT_SEQUENCE); }

std::string Origin() { return "https://" + std::string(UpdateHost()); }

std::string ChannelURL(std::string_view goos, std::string_view goarch) {
  return Origin() + "/updates/access/" + std::string(goos) + "-" + std::string(goarch) + "-preview.json";
}

std::string RuntimeChannelURL(std::string_view goos, std::string_view goarch) {
  return Origin() + "/updates/access/runtime/" + std::string(goos) + "-" + std::string(goarch) + "-preview.json";
}

Result<Channel> Verify(std::string_view document, std::string_view goos, std::string_view goarch,
                       std::uint64_t minimum_sequence) {
  return verifyScoped(document, goos, goarch, minimum_sequence, false, release::BuiltInPublicKey(),
                      kClientComponent, kClientSchema);
}

Result<void> AllowedURL(std::string_view url) { return AllowedURLForHost(url, UpdateHost()); }

Result<void> AllowedURLForHost(std::string_view url, std::string_view host) {
  auto refuse = [] { return errors::Fail(errors::New(kURLRefused)); };
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return refuse();
  }
  if (url.find('#') != std::string_view::npos || url.find('?') != std::string_view::npos) return refuse();
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return refuse();
  const std::string_view scheme = url.substr(0, colon);
  if (scheme.size() != 5 || !codec::EqualFold(scheme, "https")) return refuse();
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return refuse();
  rest.remove_prefix(2);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return refuse();
  const std::string_view authority = rest.substr(0, slash);
  // The host must match byte for byte, so another letter case is refused. The last two tests also
  // refuse a host argument that itself holds user information or a port.
  if (authority.empty() || authority != host || authority.find('@') != std::string_view::npos ||
      authority.find(':') != std::string_view::npos) {
    return refuse();
  }
  const std::string_view raw_path = rest.substr(slash);
  const auto path = UnescapePath(raw_path);
  // The path must equal the escaped form of its own decoding. "a%20b" decodes to a space and comes
  // back unchanged, while "%78" decodes to "x", which stays "x", so it is refused. This leaves one
  // accepted spelling for each path.
  if (!path || EscapePath(*path) != raw_path) return refuse();
  if (!path->starts_with(kUpdatePathPrefix) || path->size() <= kUpdatePathPrefix.size()) return refuse();
  // The prefix test alone would let "/updates/access/../x" through.
  if (!platform::IsCleanAbsolute(*path)) return refuse();
  return {};
}

Result<Channel> VerifyRuntime(std::string_view document, std::string_view goos, std::string_view goarch,
                              std::uint64_t minimum_sequence) {
  return verifyScoped(document, goos, goarch, minimum_sequence, true, release::BuiltInPublicKey(),
                      kRuntimeComponent, kRuntimeSchema);
}

Result<Channel> verifyScoped(std::string_view document, std::string_view goos, std::string_view goarch,
                             std::uint64_t minimum_sequence, bool runtime, std::string_view public_key_pem,
                             std::string_view component, std::string_view schema) {
  // Limits apply from the outside in: 65536 bytes for the envelope before it is parsed, then 16384
  // for each decoded part.
  if (document.size() > kMaxEnvelope) return errors::Fail(errors::New("update metadata too large"));
  Envelope env;
  TV_CHECK(DecodeStrict(document, env));
  auto payload = codec::Base64Decode(env.payload);
  if (!payload || payload->size() > kMaxDecodedPart) return errors::Fail(errors::New("invalid update payload"));
  auto manifest = codec::Base64Decode(env.manifest);
  if (!manifest || manifest->size() > kMaxDecodedPart) return errors::Fail(errors::New("invalid signed manifest"));

  // The destructor of dir removes the files on every return below, failures included.
  const TempDir dir = TV_TRY(TempDir::Make());
  const std::string payload_path = dir.Path() + "/payload";
  const std::string manifest_path = dir.Path() + "/manifest";
  const std::string signature_path = dir.Path() + "/signature";
  const std::string root_path = dir.Path() + "/root";
  TV_CHECK(WritePrivate(payload_path, codec::AsText(*payload)));
  TV_CHECK(WritePrivate(manifest_path, codec::AsText(*manifest)));
  TV_CHECK(WritePrivate(signature_path, env.signature));
  TV_CHECK(WritePrivate(root_path, public_key_pem));

  // Must run before the payload is read as a Channel: it ties the payload file to the manifest and
  // the manifest to the key. A minimum of 0 is raised to 1.
  const release::Manifest m =
      TV_TRY(release::Verify(payload_path, manifest_path, signature_path, root_path, component, goos, goarch,
                             std::max<std::uint64_t>(minimum_sequence, 1)));

  Channel ch;
  TV_CHECK(DecodeStrict(codec::AsText(*payload), ch));
  const auto kind = ExpectedKind(runtime, goos, goarch);
  auto digest = codec::HexDecode(ch.sha256);
  // digest and kind are tested before they are dereferenced. Version and sequence must equal the
  // manifest's, so a channel can't claim a newer release than the one signed.
  if (!digest || digest->size() != 32 || !kind || ch.schema != schema || ch.goos != goos || ch.goarch != goarch ||
      ch.version != m.version || ch.sequence != m.sequence || ch.kind != *kind || ch.size < 1 ||
      ch.size > kMaxChannelSize) {
    return errors::Fail(errors::New("invalid or wrong-product update target"));
  }
  TV_CHECK(AllowedURL(ch.url));
  return ch;
}

Result<void> VerifyArtifact(const std::string& path, const Channel& channel) {
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link fails the regular-file test even when its
  // target matches.
  if (::lstat(path.c_str(), &st) != 0) return errors::Fail(errors::PathError("lstat", path, errno));
  if (!S_ISREG(st.st_mode) || st.st_size != channel.size) return errors::Fail(errors::New("update file changed"));
  const std::string digest = TV_TRY(release::Digest(path));
  // The digests are compared as text, so the same hash in upper case doesn't match.
  if (digest != channel.sha256) return errors::Fail(errors::New("update artifact changed"));
  return {};
}

// goos matters for the runtime kind alone. An unknown kind falls through to "client.zip", so a
// result here doesn't show that the kind is valid.
std::string ArtifactName(std::string_view kind, std::string_view goos) {
  if (kind == "runtime-binary") return goos == "windows" ? "runtime-core.exe" : "runtime-core";
  if (kind == "windows-setup") return "setup.exe";
  return "client.zip";
}

}  // namespace tarnvex::accessupdate
