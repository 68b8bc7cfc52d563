/*
 * Pulls a signed resource catalogue on the client and serves it from a published file on the
 * service. Failures are mostly reduced to a short code from one table, which supplies both the
 * user's text and a sentinel that can be found through wrapping. The client checks its own
 * allocation before connecting and the catalogue afterwards; the service requires an active
 * release before it looks for the catalogue.
 */
#include "internal/enrollment/resource_pull.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <utility>
#include <vector>

#include "internal/platform/fileops.h"
#include "internal/profile/decode.h"
#include "internal/enrollment/invitation_channel.h"

namespace tarnvex::vpn {

namespace {

using errors::Fail;
using errors::New;

// Upper limit in bytes, 32 KiB, checked against the file size and again while reading.
constexpr std::size_t kMaxPublishedCatalog = 32768;

struct CodeText {
  std::string_view code;
  std::string_view text;
};

// The position in this table matters: CodeSentinel uses the same index, and CodeIndex returns a
// fixed 5 for unknown codes. Entries added or moved before the sixth would change that fallback.
constexpr std::array<CodeText, 10> kCodes = {{
    {kResourceNotPublished,
     "服务端正在准备资源目录，请稍后刷新。持续未就绪时，请管理员检查后台的自动同步状态。"},
    {kResourceUnsupported,
     "此连接的服务端或网络组件尚不支持资源目录，请管理员更新组件并检查目录服务配置。"},
    {kResourceAuthorizationUnavailable,
     "资源目录授权已失效、被撤销或尚未生效，请管理员检查此设备及所属用户的授权。"},
    {kResourceTimeout,
     "获取资源目录超时，请检查网络后刷新；若持续超时，请管理员检查服务端和 UDP 接入端口。"},
    {kResourceNetworkUnavailable, "无法连接资源目录服务，请检查网络和服务端地址后刷新。"},
    {kResourceVerificationFailed,
     "资源目录身份、签名或访问范围校验失败，已停止使用该目录。请管理员检查设备配对和已发布授权。"},
    {kResourceLocalIdentityUnavailable,
     "无法读取本机连接身份，请完成系统身份验证后重试；仍失败时请在诊断页检查网络组件。"},
    {kResourceWorkerFailed, "本机网络组件未能完成目录读取，请在诊断页检查或更新组件后重试。"},
    {kResourceCancelled, "目录读取已取消，请保持客户端解锁后刷新。"},
    {kResourceServerDenied,
     "服务端拒绝了目录请求，请管理员检查设备授权、目录同步状态及服务端组件版本。"},
}};

// One identity per code, so that a resource error is found through any
// wrapping.
const Error& CodeSentinel(std::size_t i) {
  // Built once and kept, because errors::Is compares node addresses. Building a new error with the
  // same text on each call would never match.
  static const std::vector<Error> sentinels = [] {
    std::vector<Error> out;
    for (const CodeText& c : kCodes) out.push_back(New("resource-catalog/" + std::string(c.code)));
    return out;
  }();
  return sentinels[i];
}

std::size_t CodeIndex(std::string_view code) {
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    if (kCodes[i].code == code) return i;
  }
  return 5;  // verification-failed
}

std::unexpected<Error> FailCode(std::string_view code) {
  return Fail(resourceError(code));
}

}  // namespace

std::string_view resourceCodeText(std::string_view code) {
  for (const CodeText& c : kCodes) {
    if (c.code == code) return c.text;
  }
  // An empty view tells the caller that the code is unknown, unlike resourceError, which
  // substitutes a code.
  return {};
}

Error resourceError(std::string_view code) {
  // A code from outside, such as "foo", becomes index 5, so the message and the mark both say
  // "verification-failed".
  const std::size_t i = CodeIndex(code);
  return New("resource-catalog/" + std::string(kCodes[i].code) + ": " + std::string(kCodes[i].text))
      .Marked(CodeSentinel(i));
}

std::string resourceErrorCode(const Error& err) {
  // The marks are checked first, so an error that already has a code keeps it whatever else its
  // chain contains.
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    if (errors::Is(err, CodeSentinel(i))) return std::string(kCodes[i].code);
  }
  if (errors::Is(err, quic::ErrCanceled)) return std::string(kResourceCancelled);
  if (errors::Is(err, quic::ErrTimeout) || errors::Is(err, quic::ErrHandshakeTimeout) ||
      errors::Is(err, quic::ErrIdleTimeout)) {
    return std::string(kResourceTimeout);
  }
  // A leftover errno counts as a network failure here, even ENOENT from a file. Callers with file
  // errors therefore have to sort those out before using this function.
  if (errors::Is(err, quic::ErrClosed) || errors::Is(err, quic::ErrStreamReset) ||
      errors::Is(err, quic::ErrListenerClosed) || err.Errno() != 0) {
    return err.Errno() == ETIMEDOUT ? std::string(kResourceTimeout)
                                    : std::string(kResourceNetworkUnavailable);
  }
  return std::string(kResourceVerificationFailed);
}

Result<ResourceCatalog> FetchResourceCatalog(const quic::Context& ctx, const RuntimeConfig& config,
                                             const identity::Bundle& server,
                                             ResourceCatalog* catalog_out) {
  if (config.mode != kModeClient || !config.network_access || config.policy_endpoint.empty()) {
    return FailCode(kResourceUnsupported);
  }
  const NetworkAccess& access = *config.network_access;
  const codec::Time now = codec::Time::Now();
  // An allocation that no longer verifies is reported before the local identity is loaded or a
  // connection is made.
  if (!access.Verify(now)) return FailCode(kResourceAuthorizationUnavailable);
  auto local = loadEndpoint(config);
  if (!local) return FailCode(kResourceLocalIdentityUnavailable);
  auto result = exchangeInvitation(ctx, pullEndpoint(config, server), *local,
                                   pullCall(kOperationResources, access, local->Data.local));
  // The transport error is replaced by its code, so the original chain does not reach the caller.
  if (!result) return FailCode(resourceErrorCode(result.error()));
  // The code sent by the server is looked up in the local table, so an unknown one turns into
  // "verification-failed" and its text is not shown.
  if (!result->error_code.empty()) return FailCode(result->error_code);
  if (result->state != kResultResources || !result->catalog) {
    return FailCode(kResourceServerDenied);
  }
  const ResourceCatalog& catalog = *result->catalog;
  // Stored before the checks, so the caller can receive a catalogue that this function then
  // rejects.
  if (catalog_out != nullptr) *catalog_out = catalog;
  TV_CHECK(
      catalog.Verify(BundleFingerprint(server), config.local_identity, access.spec.network_id));
  // The clock is read again because the exchange may have taken long enough for the allocation to
  // expire since the first check.
  TV_CHECK(CheckResourcesAllowed(catalog, access.spec, codec::Time::Now()));
  return catalog;
}

Result<ResourceCatalog> InvitationService::readCatalog(std::string_view client_fingerprint,
                                                       std::string_view network_id) const {
  // The catalogue lies next to the release, under the same path with ".resources" appended, so
  // policyPath also validates both parts of the name.
  const std::string file = TV_TRY(policyPath(client_fingerprint, network_id)) + ".resources";
  TV_CHECK(checkInvitationPrivate(file));
  auto fd = platform::OpenNoFollow(file);
  if (!fd) return Fail(fd.error());
  struct stat st {};
  // The type and size are taken from the open descriptor, so they describe the file that is read
  // below even if the path is replaced meanwhile.
  if (::fstat(fd->Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxPublishedCatalog) {
    return Fail(New("untrusted resource catalog file"));
  }
  // The limit applies again because the file could grow after fstat. EFBIG then gives the same
  // error as the size check above.
  auto text = platform::ReadFdBounded(fd->Get(), kMaxPublishedCatalog, file);
  if (!text) {
    if (text.error().Errno() == EFBIG) return Fail(New("untrusted resource catalog file"));
    return Fail(text.error());
  }
  ResourceCatalog catalog;
  TV_CHECK(DecodeEnrollment(*text, catalog));
  // A catalogue must match this service, this client and this network, so one copied from another
  // client's path is refused.
  TV_CHECK(catalog.Verify(Fingerprint(), client_fingerprint, network_id));
  return catalog;
}

Result<ResourceCatalog> InvitationService::fetchResources(std::string_view network_id,
                                                          const identity::Bundle& client) {
  if (client.role != identity::kRoleAdmin || client.namespace_ != kIdentityNamespace ||
      !client.Validate(codec::Time::Now())) {
    return FailCode(kResourceAuthorizationUnavailable);
  }
  std::lock_guard lock(mu_);
  const std::string client_fingerprint = BundleFingerprint(client);
  auto release = readPolicy(client_fingerprint, network_id);
  // A missing, unverifiable or inactive release gives one answer, so a revoked client does not
  // learn whether a catalogue exists.
  if (!release || !release->Verify(Fingerprint(), client_fingerprint, network_id) ||
      release->state != kReleaseActive) {
    return FailCode(kResourceAuthorizationUnavailable);
  }
  auto catalog = readCatalog(client_fingerprint, network_id);
  if (catalog) return catalog;
  // The absence of the file means that it is not published yet. Other failures are folded into one
  // code, which hides file details from the client.
  if (catalog.error().Errno() == ENOENT) return FailCode(kResourceNotPublished);
  return FailCode(kResourceVerificationFailed);
}

}  // namespace tarnvex::vpn
