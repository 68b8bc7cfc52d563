// The WireGuard configuration-file reader, fed pasted or chosen files.
//   - an accepted text gives a profile that validates, with every AllowedIPs
//     prefix masked and the profile's JSON stable;
//   - the profile written back as a configuration text reads again to the
//     same profile.
#include <fmt/format.h>

#include "fuzz/fuzz.h"
#include "internal/wgclient/text.h"

using namespace tarnvex;
using namespace tarnvex::wgclient;

namespace {

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

std::string Render(const Config& c) {
  std::string t = "[Interface]\nPrivateKey = " + c.private_key + "\nAddress = " + c.address.String() +
                  "\nMTU = " + std::to_string(c.mtu) + "\n";
  if (c.listen_port != 0) t += "ListenPort = " + std::to_string(c.listen_port) + "\n";
  if (!c.dns.empty()) t += "DNS = " + Join(c.dns) + "\n";
  for (const auto& p : c.peers) {
    t += "[Peer]\nPublicKey = " + p.public_key + "\nEndpoint = " + p.endpoint + "\n";
    if (!p.preshared_key.empty()) t += "PresharedKey = " + p.preshared_key + "\n";
    std::vector<std::string> ips;
    for (const auto& ip : p.allowed_ips) ips.push_back(ip.String());
    if (!ips.empty()) t += "AllowedIPs = " + Join(ips) + "\n";
    if (p.keepalive != 0) t += "PersistentKeepalive = " + std::to_string(p.keepalive) + "\n";
  }
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto config = Parse(fuzz::AsText(data, size));
  if (!config) return 0;
  fuzz::NoteAccepted();
  TV_FUZZ_CHECK(Validate(*config).has_value());
  for (const auto& p : config->peers)
    for (const auto& ip : p.allowed_ips) TV_FUZZ_CHECK(ip == ip.Masked(), ip.String());
  auto json = codec::EncodeJSON(*config);
  TV_FUZZ_CHECK(json.has_value());
  const std::string text = Render(*config);
  auto again = Parse(text);
  TV_FUZZ_CHECK(again.has_value(), text);
  auto again_json = codec::EncodeJSON(*again);
  TV_FUZZ_CHECK(again_json.has_value() && *again_json == *json, text);
  return 0;
}
