// Resource catalogue delivery for an installed profile with a policy
// endpoint: the engine service, which holds the identity that may fetch the
// catalogue, serves it on the profile's resource pipe; the network manager
// asks for it on the control pipe's "resources" event, checks it again
// against the installed profile and the policy watermark, and keeps the last
// accepted catalogue as a watermark ("<profile file>.resources").
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/codec/record.h"
#include "internal/errors/errors.h"
#include "internal/profile/resource_catalog.h"
#include "internal/profile/runtime_config.h"

namespace tarnvex::vpn {

inline constexpr std::size_t kMaxCatalogWatermark = 32768;

// The resource pipe's reply line.
struct catalogReply {
  std::optional<ResourceCatalog> Catalog;
  std::string Error;      // at most 512 bytes
  std::string ErrorCode;  // a resource code

  static codec::FieldList Fields() {
    return {codec::Field<&catalogReply::Catalog>("catalog").OmitEmpty(),
            codec::Field<&catalogReply::Error>("error").OmitEmpty(),
            codec::Field<&catalogReply::ErrorCode>("error_code").OmitEmpty()};
  }
  friend bool operator==(const catalogReply&, const catalogReply&) = default;
};

// "\\.\pipe\trevlon-solvenor-vpn-<profile>-resources"
std::string windowsResourcePipe(std::string_view profile);

// Engine side: serves the resource pipe to LocalSystem, one request at a
// time, until `stop` or the returned stop function (which also waits until
// serving has ended). `started` is the configuration the engine started
// with; a profile whose identity or engine account changed since is refused.
Result<std::function<void()>> serveEngineResources(std::stop_token stop, const std::string& path,
                                                   std::string_view profile, const RuntimeConfig& started);

}  // namespace tarnvex::vpn
