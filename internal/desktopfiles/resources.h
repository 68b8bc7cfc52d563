// The resource directory of native connections: the verified catalogue
// cache per profile with the user's favourites, and the views the page
// shows.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/codec/record.h"
#include "internal/errors/errors.h"
#include "internal/profile/network_access.h"
#include "internal/profile/resource_catalog.h"

namespace tarnvex::vpndesktop {

inline constexpr std::size_t kMaxResourceCache = 65536;
inline constexpr std::size_t kMaxFavorites = 128;

// The cache file of one profile.
struct resourceRecord {
  std::optional<vpn::ResourceCatalog> catalog;
  std::optional<std::map<std::string, bool>> favorites;
  std::string updated_at;

  static codec::FieldList Fields() {
    return {codec::Field<&resourceRecord::catalog>("catalog").OmitEmpty(),
            codec::Field<&resourceRecord::favorites>("favorites"),
            codec::Field<&resourceRecord::updated_at>("updated_at").OmitEmpty()};
  }
};

// One resource as the page sees it.
struct ResourceView {
  bool local_route_excluded = false;
  std::string id;
  std::string name;
  std::string type;
  std::string group;
  std::string address;
  std::uint16_t port = 0;
  std::string url;
  bool favorite = false;
  bool authorized = false;

  static codec::FieldList Fields() {
    return {codec::Field<&ResourceView::local_route_excluded>("local_route_excluded").OmitEmpty(),
            codec::Field<&ResourceView::id>("id"),
            codec::Field<&ResourceView::name>("name"),
            codec::Field<&ResourceView::type>("type"),
            codec::Field<&ResourceView::group>("group").OmitEmpty(),
            codec::Field<&ResourceView::address>("address"),
            codec::Field<&ResourceView::port>("port").OmitEmpty(),
            codec::Field<&ResourceView::url>("url").OmitEmpty(),
            codec::Field<&ResourceView::favorite>("favorite"),
            codec::Field<&ResourceView::authorized>("authorized")};
  }
  vpn::ResourceEntry Entry() const { return {id, name, type, group, address, port, url}; }
};

struct ResourceDirectory {
  std::string profile;
  std::optional<std::vector<ResourceView>> resources;
  std::uint64_t revision = 0;
  bool cached = false;
  std::string updated_at;
  std::string warning;

  static codec::FieldList Fields() {
    return {codec::Field<&ResourceDirectory::profile>("profile"),
            codec::Field<&ResourceDirectory::resources>("resources"),
            codec::Field<&ResourceDirectory::revision>("revision").OmitEmpty(),
            codec::Field<&ResourceDirectory::cached>("cached"),
            codec::Field<&ResourceDirectory::updated_at>("updated_at").OmitEmpty(),
            codec::Field<&ResourceDirectory::warning>("warning").OmitEmpty()};
  }
};

// What the cache holds.
struct CachedResources {
  std::optional<vpn::ResourceCatalog> catalog;
  std::map<std::string, bool> favorites;
  std::string updated_at;
};

// The cache of `path`: empty when the file is missing. A cached catalogue
// must verify against its own identity.
Result<CachedResources> readResources(const std::string& path);
// Replaces the cache file privately (all or nothing).
Result<void> saveResources(const std::string& path, const CachedResources& cache);
// A new catalogue may replace the cached one: same identity, revision not
// lower, identical bytes at an equal revision.
Result<void> resourceCacheProgress(const vpn::ResourceCatalog& cached, const vpn::ResourceCatalog& next);
// The resource lies inside the user's route selection (none: true).
bool resourceInClientRoutes(const std::optional<vpn::ClientRouteSelection>& selection, const vpn::ResourceEntry& entry);

}  // namespace tarnvex::vpndesktop
