/*
 * Locates, reads and replaces the small files of a profile's enrollment folder, and rebuilds the
 * view of a saved enrollment from them. readSavedEnrollment gets the folder from enrollmentDir,
 * then loads the binding and the request through readBounded and validates each. A failure at any
 * step yields no view instead of an error, so callers cannot tell a missing file from a damaged
 * one.
 */
#include "internal/desktopfiles/enrollment_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "internal/codec/json.h"
#include "internal/enrollment/enrollment_request.h"
#include "internal/enrollment/invitation_code.h"
#include "internal/platform/fileops.h"
#include "internal/desktopfiles/settings.h"

namespace tarnvex::vpndesktop {

namespace {

constexpr std::string_view kTooLarge = "配置文件超过 64 KiB";
constexpr std::string_view kBadProfileName = "配置名只能使用小写字母、数字与连字符，最长 32 字符";

Error Fixed(std::string_view text) { return errors::New(std::string(text)); }

}  // namespace

Result<std::string> readBounded(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::PathError("open", path, errno));
  std::string out;
  char buf[16384];
  // Reads up to one byte past the limit to tell a full file from one too large. After 65536 bytes
  // want is 1: end of file there accepts the file, one more byte makes 65537 and it is refused
  // below.
  while (out.size() <= kMaxSmallFile) {
    const std::size_t want = std::min(sizeof buf, kMaxSmallFile + 1 - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may change errno.
      const int e = errno;
      ::close(fd);
      return errors::Fail(errors::PathError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (out.size() > kMaxSmallFile) return errors::Fail(Fixed(kTooLarge));
  return out;
}

Result<std::string> enrollmentDir(const std::string& settings_path, std::string_view profile) {
  // Checked before the name becomes part of a path, where an absolute name would replace the
  // folder in front of it.
  if (!IsProfileName(profile)) return errors::Fail(Fixed(kBadProfileName));
  // For "/a/settings.json" and "home" this gives "/a/enrollment/home".
  return (std::filesystem::path(settings_path).parent_path() / "enrollment" / std::string(profile)).string();
}

Result<void> writeInPlace(const std::string& path, std::string_view data) {
  return platform::WriteFileAtomic(path, data, {.mode = 0600});
}

std::optional<EnrollmentView> readSavedEnrollment(const std::string& settings_path, std::string_view profile) {
  auto dir = enrollmentDir(settings_path, profile);
  if (!dir) return std::nullopt;
  auto binding_text = readBounded(*dir + "/" + std::string(kBindingFile));
  if (!binding_text) return std::nullopt;
  invitationLocal binding;
  if (!codec::DecodeJSON(*binding_text, binding, {.allow_unknown = true})) return std::nullopt;
  auto invitation = vpn::ParseInvitation(binding.code);
  if (!invitation) return std::nullopt;
  auto request_text = readBounded(*dir + "/" + std::string(kRequestFile));
  if (!request_text) return std::nullopt;
  vpn::EnrollmentRequest request;
  if (!codec::DecodeJSON(*request_text, request, {.allow_unknown = true})) return std::nullopt;
  // The binding holds no client fingerprint, so the expected value is computed from the request's
  // own client bundle.
  const std::string fingerprint = vpn::BundleFingerprint(request.client);
  if (!vpn::ParseEnrollmentRequest(*request_text, fingerprint)) return std::nullopt;
  EnrollmentView view;
  view.id = std::string(profile);
  view.client_fingerprint = fingerprint;
  view.server_fingerprint = invitation->server_fingerprint;
  view.address = invitation->address;
  // Fields not set here, such as request_path and prepared, keep their empty defaults.
  view.stage = "saved-request";
  view.auto_connect = binding.auto_connect;
  return view;
}

}  // namespace tarnvex::vpndesktop
