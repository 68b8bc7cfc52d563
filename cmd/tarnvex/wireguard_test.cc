// The "wireguard" and "openvpn" words: argument rules, the records they
// print, and the refusals of this platform.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/tarnvex/testing.h"
#include "internal/codec/json.h"
#include "internal/ovpnclient/manager.h"
#include "internal/ovpnclient/testcert.h"

namespace tarnvex::cmd {
namespace {

namespace fs = std::filesystem;

using testing::Exit;
using testing::In;
using testing::Program;

// The accepted form is "wg-" and twelve lowercase hexadecimal digits; the cases below show that
// uppercase digits or only eleven of them get the usage message.
const std::string kId = "wg-0123456789ab";
const std::string kWgUsage = "wireguard install|remove|serve|status|up|down wg-ID [SOURCE]";
const std::string kOvUsage = "openvpn install|remove|serve|status|up|down ovpn-ID [SOURCE SHA256]";
// Taken from the library's constant, so the expected text follows any change of its wording.
const std::string kRefusal(ovpnclient::kUnavailable);

// Covers the order of the checks as much as the messages. "capability" with "x" stops at the ID
// check, while "capability" with a valid ID passes it and ends as an unknown operation. The
// "serve" case has correct arguments, so its message comes from beyond the argument checks.
TEST(WireGuardWords, ArgumentFaults) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"wireguard"}, kWgUsage},
      {{"wireguard", "status"}, kWgUsage},
      {{"wireguard", "capability", "x"}, kWgUsage},
      {{"wireguard", "capability", kId}, "unknown WireGuard operation"},
      {{"wireguard", "status", "wg-0123456789AB"}, kWgUsage},
      {{"wireguard", "status", "wg-0123456789a"}, kWgUsage},
      {{"wireguard", "status", kId, "x"}, "unexpected WireGuard arguments"},
      {{"wireguard", "serve", kId, "x"}, "unexpected WireGuard arguments"},
      {{"wireguard", "remove", kId, "x"}, "unexpected WireGuard arguments"},
      {{"wireguard", "install", kId, "file"}, "WireGuard installation requires one data file"},
      {{"wireguard", "routes", kId, "file"}, "WireGuard route update requires one data file and digest"},
      {{"wireguard", "restart", kId}, "unknown WireGuard operation"},
      {{"wireguard", "serve", kId}, "WireGuard manager must run as its installed system service"},
      {{"openvpn"}, kOvUsage},
      {{"openvpn", "status", "ovpn-0123456789AB"}, kOvUsage},
      {{"openvpn", "status", "ovpn-0123456789ab", "x"}, "unexpected OpenVPN arguments"},
      {{"openvpn", "install", "ovpn-0123456789ab", "f"}, "OpenVPN install requires a hashed input"},
      {{"openvpn", "routes", "ovpn-0123456789ab", "f"}, "OpenVPN routes requires a hashed data file"},
      {{"openvpn", "inspect", "ovpn-0123456789ab", "f"}, "unknown OpenVPN operation"},
      {{"openvpn", "status", "ovpn-0123456789ab"}, kRefusal},
      {{"openvpn", "serve", "ovpn-0123456789ab"}, kRefusal},
      {{"openvpn", "inspect", "/nonexistent/x.ovpn"}, "open /nonexistent/x.ovpn: no such file or directory"},
  };
  for (const auto& c : cases) {
    Exit e = In(c.args);
    EXPECT_EQ(e.status, 1) << c.args.back();
    // A refused command must leave standard output empty, so a caller that parses it sees no
    // partial record.
    EXPECT_EQ(e.out, "") << c.args.back();
    EXPECT_EQ(e.err, "tarnvex: " + c.message + "\n") << c.args.back();
  }
}

// Compares whole lines, so key order, the lack of spaces and the final newline are all part of
// what is fixed here.
TEST(WireGuardWords, Capabilities) {
  EXPECT_EQ(In({"wireguard", "capability"}).out,
            "{\"route_edit\":true,\"route_edit_api\":2,\"schema\":\"corvane.wireguard-helper/v1\",\"supported\":true}\n");
  EXPECT_EQ(In({"openvpn", "capability"}).out, "{\"schema\":\"corvane.openvpn-helper/v1\",\"supported\":false}\n");
}

TEST(WireGuardWords, FailedSystemChangePrintsItsRecord) {
  // The program itself: the record on standard output, the text again on
  // standard error, exit status 1.
  Exit e = Program({"wireguard", "install", kId, "/nonexistent/input.json", std::string(64, '0')});
  EXPECT_EQ(e.status, 1);
  // The error text depends on the system, so it is read out of the record first and then used to
  // rebuild the full expected line.
  auto rec = codec::JSONValue::Parse(e.out);
  ASSERT_TRUE(rec) << e.out;
  const auto* error = (*rec)["error"].AsString();
  ASSERT_NE(error, nullptr) << e.out;
  // Encoding the text again restores the escapes that parsing removed, such as those for quotes.
  EXPECT_EQ(e.out, "{\"action\":\"install\",\"error\":" + *codec::JSONValue(*error).Encode() +
                       ",\"ok\":false,\"profile\":\"" + kId + "\",\"schema\":\"corvane.wireguard-install/v1\"}\n");
  EXPECT_EQ(e.err, "tarnvex: " + *error + "\n");

  // The arguments satisfy each action's count, so all three reach the platform refusal and the
  // error text is known in advance. args[1] doubles as the expected action.
  for (std::vector<std::string> args : {std::vector<std::string>{"openvpn", "remove", "ovpn-0123456789ab"},
                                        {"openvpn", "install", "ovpn-0123456789ab", "f", std::string(64, '0')},
                                        {"openvpn", "routes", "ovpn-0123456789ab", "f", std::string(64, '0')}}) {
    Exit o = Program(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "{\"action\":\"" + args[1] + "\",\"error\":\"" + kRefusal +
                         "\",\"ok\":false,\"profile\":\"ovpn-0123456789ab\",\"schema\":\"corvane.openvpn-install/v1\"}\n");
    EXPECT_EQ(o.err, "tarnvex: " + kRefusal + "\n");
  }
}

// Inspect describes a valid profile, while preflight of the same file ends in the platform
// refusal. The later cases rewrite the file with broken profiles to see which error wins.
TEST(OpenVPNWords, InspectAndPreflight) {
  auto key = ovpnclient::testing::NewKey("EC", "P-256");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The end time 2000000000 is the 2033-05-18T03:33:20Z expected from inspect below. The start
  // lies an hour back, so the certificate is already valid when the test runs.
  const std::string cert = ovpnclient::testing::CertPEM(key.get(), now - 3600, 2000000000);
  // The expected summary is counted from this text: two remote lines give "endpoints":2, one route
  // line gives "routes":1, and the proto line gives the transport. One certificate serves as both
  // authority and client certificate, with its own key.
  const std::string profile =
      "client\ndev tun\nproto tcp-client\nremote vpn.example.net 443\nremote b.example.net\n"
      "remote-cert-tls server\nroute-nopull\nroute 10.0.0.0 255.0.0.0\n<ca>\n" +
      cert + "</ca>\n<cert>\n" + cert + "</cert>\n<key>\n" + ovpnclient::testing::KeyPEM(key.get(), true) +
      "</key>\n";
  // A file named like a profile id is still a file to inspect.
  const platform::testing::TempFolder folder("tv-ovpn-");
  ASSERT_FALSE(folder.Path().empty());
  const fs::path file = fs::path(folder.Path()) / ("ovpn-" + std::to_string(::getpid()) + ".ovpn");
  // The temporary stream closes at the end of the statement, so the content is on file before the
  // command opens it.
  std::ofstream(file) << profile;
  Exit e = In({"openvpn", "inspect", file.string()});
  EXPECT_EQ(e.out,
            "{\"certificate_expires\":\"2033-05-18T03:33:20Z\",\"endpoints\":2,\"protocol\":\"openvpn\","
            "\"routes\":1,\"transport\":\"tcp-client\",\"valid\":true}\n");
  Exit p = In({"openvpn", "preflight", file.string()});
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.err, "tarnvex: " + kRefusal + "\n");
  // A port past 64 bits makes the profile invalid rather than wrapping.
  std::string wrapped = profile;
  // The number is 2^64 + 1, which would wrap to port 1 and look valid in 64-bit arithmetic. The
  // first "443" in the text is the port of the first remote line, as the certificates come later.
  wrapped.replace(wrapped.find("443"), 3, "18446744073709551617");
  std::ofstream(file) << wrapped;
  Exit w = In({"openvpn", "inspect", file.string()});
  EXPECT_EQ(w.status, 1);
  EXPECT_EQ(w.out, "");
  EXPECT_EQ(w.err, "tarnvex: OpenVPN 指令 remote 的参数不支持\n");
  // Preflight reports the profile error here and not the platform refusal, so the profile is
  // checked first.
  std::ofstream(file) << "client\n";
  EXPECT_EQ(In({"openvpn", "preflight", file.string()}).err,
            "tarnvex: 需要 client、dev tun、remote 与 remote-cert-tls server\n");
}

}  // namespace
}  // namespace tarnvex::cmd
