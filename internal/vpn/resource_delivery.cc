/*
 * Fetches a profile's resource catalogue in two halves joined by a local pipe. The engine half
 * reloads the installed profile for each request, fetches the catalogue and answers with it or
 * with an error text and code. The manager half reads the profile, asks the engine, then reads the
 * profile again and verifies the answer before storing it as the new watermark. The manager checks
 * the engine's answer itself, so a catalogue is kept only if it fits the profile, the policy and
 * the stored predecessor.
 */
#include "internal/vpn/resource_delivery.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "internal/codec/json.h"
#include "internal/platform/fileops.h"
#include "internal/platform/sid.h"
#include "internal/profile/control_pipe.h"
#include "internal/profile/decode.h"
#include "internal/profile/installed_profile.h"
#include "internal/vpn/manager.h"
#include "internal/vpn/policy_delivery.h"
#include "internal/enrollment/resource_pull.h"
#include "internal/windowsipc/message.h"
#include "internal/windowsipc/pipe.h"
#include "internal/windowssecurity/path.h"

namespace tarnvex::vpn {

namespace {

using namespace std::chrono_literals;
using errors::Fail;
using errors::New;

constexpr auto kEngineRequestDeadline = 10s;
// The bounds nest: a fetch of at most 8 s ends before the manager's 9 s exchange limit, so a slow
// server still yields an error reply instead of a broken pipe read.
constexpr auto kEngineFetchBound = 8s;
constexpr auto kManagerDialBound = 10s;
constexpr auto kManagerExchangeDeadline = 9s;

// The engine's answer to one request.
catalogReply EngineCatalog(std::stop_token stop, const std::string& path, std::string_view profile,
                           const RuntimeConfig& started) {
  // The inner lambda gives TV_TRY somewhere to return to, so load and fetch failures alike become
  // an error reply.
  auto fetched = [&]() -> Result<ResourceCatalog> {
    InstalledProfile loaded = TV_TRY(readWindowsRuntimeMode(path, profile, true));
    if (loaded.config.local_identity != started.local_identity ||
        loaded.config.windows_engine_sid != started.windows_engine_sid)
      return Fail(New("engine identity changed"));
    return FetchResourceCatalog(quic::Context::WithTimeout(kEngineFetchBound, stop), loaded.config, loaded.pin);
  }();
  catalogReply reply;
  if (fetched) {
    reply.Catalog = std::move(*fetched);
  } else {
    reply.Error = cutText(fetched.error().Message(), 512);
    reply.ErrorCode = resourceErrorCode(fetched.error());
  }
  return reply;
}

// The stored catalogue must let `next` replace it.
Result<void> CheckCatalogWatermark(const std::string& file, const RuntimeConfig& config, const std::string& server,
                                   const ResourceCatalog& next) {
  struct stat st{};
  if (::lstat(file.c_str(), &st) != 0) {
    // No file means no catalogue was accepted yet, so any revision may start. Other failures,
    // including an unreadable or undecodable file, refuse the refresh instead of counting as a
    // first one.
    if (errno == ENOENT) return {};
    return Fail(errors::PathError("lstat", file, errno));
  }
  TV_CHECK(windowssecurity::TrustedSystemPath(file));
  auto data = platform::ReadFileBounded(file, kMaxCatalogWatermark);
  if (!data) return Fail(New("invalid catalog watermark"));
  ResourceCatalog stored;
  TV_CHECK(DecodeEnrollment(*data, stored));
  // Dereferences network_access unchecked; resourceCatalog has refused configurations without it
  // before this point.
  return CheckCatalogProgress(server, config.local_identity, config.network_access->spec.network_id, stored, next);
}

}  // namespace

std::string windowsResourcePipe(std::string_view profile) { return controlPipeName(profile) + "-resources"; }

Result<std::function<void()>> serveEngineResources(std::stop_token stop, const std::string& path,
                                                   std::string_view profile, const RuntimeConfig& started) {
  auto listener = TV_TRY(windowsipc::Listen(windowsResourcePipe(profile), platform::kLocalSystemSid));
  return servePipe(stop, std::move(listener),
                   [path, name = std::string(profile), started](windowsipc::Conn& conn, std::stop_token token) {
                     conn.SetDeadline(std::chrono::steady_clock::now() + kEngineRequestDeadline);
                     windowsControl request;
                     if (!windowsipc::windowsMessage(conn, request)) return;
                     // A wrong event or any settings end the exchange without a reply, which the
                     // asking side sees as a failed read.
                     if (request.Event != "resources" || request.Settings) return;
                     auto line = codec::EncodeJSON(EngineCatalog(token, path, name, started));
                     if (line) (void)windowsipc::writeMessageLine(conn, *line);
                   });
}

Result<ResourceCatalog> windowsManager::resourceCatalog(std::stop_token stop) {
  // Held for the whole refresh, so a second caller fails at once instead of queueing behind a
  // fetch that can last seconds.
  std::unique_lock refresh(catalogOperation, std::try_to_lock);
  if (!refresh.owns_lock()) return Fail(New("resource directory refresh is already in progress"));
  InstalledProfile first;
  {
    // Released before the pipe exchange, so that other operations are not held up while the engine
    // fetches.
    std::lock_guard ops(operations);
    first = TV_TRY(readWindowsRuntimeMode(path, profile, true));
  }
  const RuntimeConfig& config = first.config;
  if (!config.network_access || config.mode != kModeClient)
    return Fail(New("resource catalog requires a signed network client"));
  TV_CHECK(windowsPolicyMayConnect(path, config, first.pin));

  catalogReply reply;
  {
    const auto dialEnd = std::chrono::steady_clock::now() + kManagerDialBound;
    windowsipc::Context ctx{.stop = stop, .deadline = dialEnd};
    windowsipc::Conn conn = TV_TRY(windowsipc::Dial(&ctx, windowsResourcePipe(profile), config.windows_engine_sid));
    // The exchange gets 9 s but never passes the 10 s total. A dial that took 3 s leaves 7 s, as
    // min(10, 3 + 9) is 10; one that took 0.5 s ends at 9.5 s.
    conn.SetDeadline(std::min(dialEnd, std::chrono::steady_clock::now() + kManagerExchangeDeadline));
    TV_CHECK(windowsipc::writeMessageLine(conn, TV_TRY(codec::EncodeJSON(windowsControl{.Event = "resources"}))));
    TV_CHECK(windowsipc::windowsMessage(conn, reply));
  }
  // The code is looked at first and decides the error returned; the engine's own text is not
  // passed on. A text without a code, or a reply with neither catalogue nor error, counts as
  // denied by the server.
  if (!reply.ErrorCode.empty()) return Fail(resourceError(reply.ErrorCode));
  if (!reply.Error.empty() || !reply.Catalog) return Fail(resourceError(kResourceServerDenied));
  const ResourceCatalog& catalog = *reply.Catalog;

  // Held from the second read to the write, so the checks and the stored watermark belong to one
  // state of the profile under this lock.
  std::lock_guard ops(operations);
  auto second = readWindowsRuntimeMode(path, profile, true);
  // The profile was unlocked during the exchange; a changed digest or configuration means the
  // answer was asked for under other terms.
  if (!second || second->digest != first.digest || !(second->config == config))
    return Fail(New("configuration changed"));
  TV_CHECK(windowsPolicyMayConnect(path, config, first.pin));
  const std::string server = identity::BundleFingerprint(first.pin);
  const NetworkAccess& access = *config.network_access;
  TV_CHECK(catalog.Verify(server, config.local_identity, access.spec.network_id));
  const codec::Time now = codec::Time::Now();
  for (const ResourceEntry& entry : catalog.entries) {
    // One entry outside the authorization refuses the whole catalogue; nothing is filtered out.
    if (!ResourceAllowed(now, entry, access.spec)) return Fail(New("resource is outside current authorization"));
  }
  const std::string file = path + ".resources";
  // Must come before the write below, which replaces the very file it compares with. With revision
  // 3 stored, the same catalogue passes again, while revision 3 with other content is refused.
  TV_CHECK(CheckCatalogWatermark(file, config, server, catalog));
  TV_CHECK(putWindowsPolicy(file, TV_TRY(codec::EncodeJSON(catalog)), config));
  return catalog;
}

}  // namespace tarnvex::vpn
