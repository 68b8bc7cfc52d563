/*
 * Fills a local record and hands it to the JSON encoder, which takes the key names from the
 * record's own field list. The version and sequence come from the client and update code; the
 * other values are fixed here.
 */
#include "cmd/solvenor-vpn-desktop/build_info.h"

#include "internal/accessupdate/accessupdate.h"
#include "internal/codec/record.h"
#include "internal/vpndesktop/app.h"

namespace tarnvex::desktop {

namespace {

struct BuildInfo {
  std::string schema;
  std::string version;
  std::uint64_t sequence = 0;
  std::string goos;
  std::string goarch;
  bool openvpn_supported = false;

  // A member added above reaches the output only when it is listed here too.
  static codec::FieldList Fields() {
    return {codec::Field<&BuildInfo::schema>("schema"), codec::Field<&BuildInfo::version>("version"),
            codec::Field<&BuildInfo::sequence>("sequence"), codec::Field<&BuildInfo::goos>("goos"),
            codec::Field<&BuildInfo::goarch>("goarch"),
            codec::Field<&BuildInfo::openvpn_supported>("openvpn_supported")};
  }
};

}  // namespace

std::string BuildInfoLine() {
  // The desktop test compares the whole line, so a changed value needs its expected text changed
  // as well.
  BuildInfo info{.schema = "corvane.access-build/v1",
                 .version = std::string(vpndesktop::kClientVersion),
                 .sequence = accessupdate::Sequence(),
                 .goos = "windows",
                 .goarch = "amd64",
                 .openvpn_supported = false};
  return codec::EncodeJSON(info, {.escape_html = false}).value() + "\n";
}

}  // namespace tarnvex::desktop
