#include "internal/ovpnclient/manager.h"

#include <gtest/gtest.h>

namespace tarnvex::ovpnclient {
namespace {

TEST(Manager, EveryOperationRefuses) {
  const std::string refusal = "OpenVPN 系统组件尚未在此平台启用；现有原生和 WireGuard 连接不受影响";
  const std::string id = "ovpn-0123456789ab";
  std::stop_source stop;
  auto message = [](const auto& r) { return r ? std::string("ok") : r.error().Message(); };
  EXPECT_EQ(message(Install(id, "/tmp/x.ovpn", std::string(64, 'a'))), refusal);
  EXPECT_EQ(message(Install("", "", "")), refusal);
  EXPECT_EQ(message(Remove("anything")), refusal);
  EXPECT_EQ(message(Serve(stop.get_token(), "bad id")), refusal);
  for (const char* action : {"status", "up", "down"}) {
    auto r = Control(stop.get_token(), id, action);
    EXPECT_EQ(message(r), refusal);
    EXPECT_TRUE(errors::Is(r.error(), ErrUnavailable()));
  }
  EXPECT_EQ(message(Control(stop.get_token(), id, "restart")), "invalid OpenVPN control request");
  EXPECT_EQ(message(Control(stop.get_token(), id, "")), "invalid OpenVPN control request");
  EXPECT_EQ(message(Control(stop.get_token(), "ovpn-0123456789AB", "status")),
            "invalid OpenVPN control request");
  EXPECT_EQ(message(UpdateRoutes(id, "/tmp/r.json", "")), refusal);
  EXPECT_EQ(message(UpdateRoutes("wg-0123456789ab", "/tmp/r.json", "")), "invalid OpenVPN profile");
}

TEST(Manager, StatusRecord) {
  Status s;
  s.protocol = "openvpn";
  s.state = "unavailable";
  EXPECT_EQ(*codec::EncodeJSON(s), R"({"protocol":"openvpn","state":"unavailable"})");
  s.last_event = "e";
  s.configuration = PublicConfig{.protocol = "openvpn", .transport = "udp"};
  EXPECT_EQ(
      *codec::EncodeJSON(s),
      R"({"protocol":"openvpn","state":"unavailable","last_event":"e","configuration":{"protocol":"openvpn",)"
      R"("transport":"udp","endpoints":null,"routes":null,"certificate_sha256":"","certificate_expires":"",)"
      R"("security":""}})");
}

TEST(Manager, ValidID) {
  EXPECT_TRUE(ValidID("ovpn-0123456789ab"));
  for (const char* bad : {"ovpn-0123456789a", "ovpn-0123456789abc", "ovpn-0123456789ag",
                          "OVPN-0123456789ab", "ovpn_0123456789ab", "", "ovpn-"}) {
    EXPECT_FALSE(ValidID(bad)) << bad;
  }
}

}  // namespace
}  // namespace tarnvex::ovpnclient
