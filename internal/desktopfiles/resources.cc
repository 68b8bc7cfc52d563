// The desktop's resource cache: the verified catalogue and the favourites
// kept per connection, and which resources the connection's routes carry.
#include "internal/desktopfiles/resources.h"

#include <cerrno>
#include <filesystem>

#include "internal/codec/json.h"
#include "internal/desktopfiles/private_write.h"
#include "internal/desktopfiles/settings.h"
#include "internal/identity/bundle.h"
#include "internal/platform/fileops.h"

namespace tarnvex::vpndesktop {
namespace {

using errors::Fail;
using errors::New;

constexpr std::string_view kIdentityChanged = "资源目录身份变化或版本回退";

Error Text(std::string_view text) { return New(std::string(text)); }

}  // namespace

Result<CachedResources> readResources(const std::string& path) {
  CachedResources out;
  if (auto ok = checkPrivate(path); !ok) {
    // Only a missing file counts as an empty cache. A link, another account in the access list or
    // a failed look-up is returned as an error.
    if (ok.error().Errno() == ENOENT) return out;
    return Fail(ok.error());
  }
  auto data = platform::ReadFileBounded(path, kMaxResourceCache);
  if (!data) {
    if (data.error().Errno() == EFBIG) return Fail(Text("资源缓存无效"));
    return Fail(data.error());
  }
  resourceRecord rec;
  if (!codec::ValidateJSON(*data)) {
    // The pre-check's member limit is what stops a favourites object of
    // more than 128 entries: that is the favourites' fault, not the file's.
    if (codec::DecodeJSON(*data, rec, {.allow_unknown = true}) && rec.favorites &&
        rec.favorites->size() > kMaxFavorites)
      return Fail(Text("收藏缓存无效"));
    return Fail(Text("资源缓存无效"));
  }
  TV_CHECK(codec::DecodeJSON(*data, rec, {.allow_unknown = true}));
  // A record without favourites is refused, not read as an empty set; saveResources writes the
  // member even when the map is empty. 128 entries pass, 129 fail.
  if (!rec.favorites || rec.favorites->size() > kMaxFavorites) return Fail(Text("收藏缓存无效"));
  // The expected values come from the catalogue itself, so this tests it against its own identity.
  // Comparing it with a different catalogue is the work of resourceCacheProgress.
  if (rec.catalog) {
    TV_CHECK(rec.catalog->Verify(identity::BundleFingerprint(rec.catalog->server), rec.catalog->client_fingerprint,
                                 rec.catalog->network_id));
  }
  out.catalog = std::move(rec.catalog);
  out.favorites = std::move(*rec.favorites);
  out.updated_at = std::move(rec.updated_at);
  return out;
}

Result<void> saveResources(const std::string& path, const CachedResources& cache) {
  resourceRecord rec{cache.catalog, cache.favorites, cache.updated_at};
  auto data = codec::EncodeJSON(rec);
  // The size is checked before the disk is touched, so a cache that is too large leaves the
  // previous file as it was.
  if (!data || data->size() > kMaxResourceCache) return Fail(Text("资源缓存超过上限"));
  TV_CHECK(preparePrivateDir(std::filesystem::path(path).parent_path().string(), "资源目录不能是链接或文件"));
  return replacePrivateFile(path, ".resources-", *data);
}

Result<void> resourceCacheProgress(const vpn::ResourceCatalog& cached, const vpn::ResourceCatalog& next) {
  // With revision 7 cached, 6 is refused here, 8 is accepted, and 7 goes on to the byte comparison
  // below.
  if (cached.client_fingerprint != next.client_fingerprint || cached.network_id != next.network_id ||
      identity::BundleFingerprint(cached.server) != identity::BundleFingerprint(next.server) ||
      next.revision < cached.revision) {
    return Fail(Text(kIdentityChanged));
  }
  if (next.revision == cached.revision) {
    // Equality is judged on the encoded form, and a catalogue that cannot be encoded counts as
    // changed.
    auto a = codec::EncodeJSON(cached);
    auto b = codec::EncodeJSON(next);
    if (!a || !b || *a != *b) return Fail(Text(kIdentityChanged));
  }
  return {};
}

bool resourceInClientRoutes(const std::optional<vpn::ClientRouteSelection>& selection,
                            const vpn::ResourceEntry& entry) {
  // No selection means no restriction, whereas a selection with an empty route list matches
  // nothing.
  if (!selection) return true;
  std::optional<codec::IPPrefix> target;
  // A bare address becomes a prefix of its full length, 32 bits for IPv4 or 128 for IPv6. Text
  // that is neither, such as a host name, leaves no target and gives false.
  if (auto p = codec::IPPrefix::Parse(entry.address)) {
    target = *p;
  } else if (auto a = codec::IPAddr::Parse(entry.address)) {
    target = codec::IPPrefix::Make(*a, a->BitLen()).value_or(codec::IPPrefix());
  }
  if (!target || !target->IsValid()) return false;
  for (const auto& p : selection->routes) {
    if (p.Bits() <= target->Bits() && p.Contains(target->Addr())) return true;
  }
  return false;
}

}  // namespace tarnvex::vpndesktop
