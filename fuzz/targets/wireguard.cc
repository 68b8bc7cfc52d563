// The WireGuard manager's outside input: pipe requests and replies,
// route-edit requests with their routes, installation records and the
// device's "get" text. The first byte chooses the reader.
#include "fuzz/fuzz.h"
#include "internal/wgclient/device.h"
#include "internal/wgclient/install.h"
#include "internal/wgclient/manager.h"
#include "internal/wgclient/routes.h"

namespace wg = tarnvex::wgclient;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarnvex::fuzz::Input in(data, size);
  const std::string_view text = in.Text();
  switch (in.selector % 5) {
    case 0:
      if (auto r = wg::DecodeRequest(text)) {
        tarnvex::fuzz::NoteAccepted();
        TV_FUZZ_JSON_ROUND_TRIP(*r);
      }
      break;
    case 1:
      if (auto r = wg::DecodeResponse(text)) {
        tarnvex::fuzz::NoteAccepted();
        TV_FUZZ_JSON_ROUND_TRIP(*r);
      }
      break;
    case 2:
      if (auto r = wg::DecodeRouteUpdate(text)) {
        tarnvex::fuzz::NoteAccepted();
        TV_FUZZ_JSON_ROUND_TRIP(*r);
        for (const auto& peer : r->peers) {
          auto routes = wg::ParseRoutes(peer.routes);
          if (!routes) continue;
          TV_FUZZ_CHECK(routes->size() == peer.routes.size());
          for (const auto& p : *routes) TV_FUZZ_CHECK(p.Addr().Is4() && p.Bits() > 0 && p == p.Masked(), p.String());
        }
      }
      break;
    case 3:
      if (auto r = wg::DecodeInstalled(text)) {
        tarnvex::fuzz::NoteAccepted();
        TV_FUZZ_JSON_ROUND_TRIP(*r);
        if (wg::Validate(r->config)) TV_FUZZ_CHECK(wg::RouteRevision(wg::Public(r->config)).size() == 64);
      }
      break;
    default: {
      wg::DeviceStats s = wg::ParseStats(text);
      TV_FUZZ_CHECK(s.last_handshake >= 0);
      // The reader takes any text; one that gave figures counts.
      if (s.rx != 0 || s.tx != 0 || s.last_handshake != 0) tarnvex::fuzz::NoteAccepted();
      break;
    }
  }
  return 0;
}
