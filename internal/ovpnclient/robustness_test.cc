// Mutated and random profiles: every input gives one of the fixed refusal
// texts or a well-formed view, and nothing crashes (run under ASan/UBSan).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/ovpnclient/config.h"
#include "internal/ovpnclient/testcert.h"

namespace tarnvex::ovpnclient {
namespace {

const std::vector<std::string> kTexts = {
    "OpenVPN 配置为空、过大或含无效字符",
    "OpenVPN 内嵌证书区块格式无效",
    "仅支持内嵌 CA、证书、私钥与 TLS 保护密钥；不执行外部脚本",
    "OpenVPN 指令格式无效",
    "OpenVPN 配置含重复的单值指令",
    "OpenVPN 内嵌区块未结束或配置过大",
    "需要 client、dev tun、remote 与 remote-cert-tls server",
    "此预览先支持 route-nopull 与明确 route 的 IPv4 分流配置；暂不导入接管默认路由的配置",
    "请导出包含 CA、客户端证书和私钥的单个 .ovpn 文件；不会读取外部密钥文件",
    "此预览尚不支持需要密码解锁的 OpenVPN 私钥",
    "OpenVPN 客户端证书与私钥无效或不匹配",
    "OpenVPN 客户端证书格式无效",
    "OpenVPN 客户端证书尚未生效或已过期，请更新配置",
    "OpenVPN CA 证书无效",
};

bool KnownText(const std::string& m) {
  for (const auto& t : kTexts) {
    if (m == t) return true;
  }
  if (m.starts_with("不支持 OpenVPN 指令 \"") &&
      m.ends_with("\"；请使用无脚本、无外部文件的 TUN 证书分流配置")) {
    return true;
  }
  return m.starts_with("OpenVPN 指令 ") && m.ends_with(" 的参数不支持");
}

bool IsLowerHex(const std::string& s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string Mutate(std::string s, std::mt19937& rng) {
  static const std::vector<std::string> pieces = {"\n",
                                                  "\r\n",
                                                  "\0",
                                                  "<",
                                                  ">",
                                                  "</ca>",
                                                  "<key>",
                                                  "\"",
                                                  "'",
                                                  "\\",
                                                  "#",
                                                  ";",
                                                  " ",
                                                  "\t",
                                                  ":",
                                                  "\xef\xbb\xbf",
                                                  "\xc2\x85",
                                                  "\xe2\x80\xa8",
                                                  "\x7f",
                                                  "-",
                                                  "0",
                                                  "65536",
                                                  "route 10.0.0.0 255.0.0.0\n",
                                                  "remote x 1\n",
                                                  "dev tun\n"};
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 6) {
      case 0:
        if (!s.empty() && pos < s.size()) s[pos] = static_cast<char>(rng());
        break;
      case 1: {
        const std::string& p = pieces[rng() % pieces.size()];
        s.insert(pos, p == "\0" ? std::string(1, '\0') : p);
        break;
      }
      case 2:
        s.erase(pos, rng() % 64);
        break;
      case 3: {  // repeat a stretch
        std::size_t len = std::min<std::size_t>(rng() % 80, s.size() - std::min(pos, s.size()));
        s.insert(pos, s.substr(pos, len));
        break;
      }
      case 4:
        s.resize(pos);
        break;
      default: {  // flip one bit
        if (!s.empty() && pos < s.size()) s[pos] = static_cast<char>(s[pos] ^ (1 << (rng() % 8)));
        break;
      }
    }
  }
  return s;
}

void Check(const std::string& input) {
  auto r = ParseAt(input, std::chrono::system_clock::time_point(std::chrono::seconds(1893456000)));
  if (!r) {
    EXPECT_TRUE(KnownText(r.error().Message())) << r.error().Message();
    return;
  }
  EXPECT_EQ(r->protocol, kProtocol);
  EXPECT_EQ(r->security, kSecurity);
  EXPECT_TRUE(r->endpoints.size() >= 1 && r->endpoints.size() <= kMaxRemotes);
  EXPECT_TRUE(r->routes.size() >= 1 && r->routes.size() <= kMaxRoutes);
  EXPECT_EQ(r->certificate_sha256.size(), 64u);
  EXPECT_TRUE(IsLowerHex(r->certificate_sha256));
  EXPECT_EQ(r->certificate_expires.size(), 20u);
  EXPECT_EQ(RouteRevision(*r).size(), 64u);
}

TEST(Robustness, MutatedProfiles) {
  testing::Pkey key = testing::NewKey("EC", "P-256");
  std::string cert = testing::CertPEM(key.get(), 1577836800, 2208988800);
  const std::string seed =
      "client\ndev tun\nproto udp\nremote vpn.example.net 1194 udp\nremote "
      "192.0.2.1\nremote-cert-tls server\n"
      "route-nopull\nroute 10.0.0.0 255.0.0.0 vpn_gateway\nroute 192.168.7.0 255.255.255.0\n"
      "verify-x509-name 'CN=vpn server' subject\ncipher AES-256-GCM:CHACHA20-POLY1305\nverb 3 # "
      "quiet\n"
      "<ca>\n" +
      cert + "</ca>\n<cert>\n" + cert + "</cert>\n<key>\n" + testing::KeyPEM(key.get(), true) +
      "</key>\n<tls-crypt>\n#\nabcdef\n</tls-crypt>\n";
  ASSERT_TRUE(
      ParseAt(seed, std::chrono::system_clock::time_point(std::chrono::seconds(1893456000))));
  std::mt19937 rng(20261214);
  std::string current = seed;
  for (int i = 0; i < 3000; ++i) {
    current = Mutate(i % 8 == 0 ? seed : current, rng);
    if (current.size() > 4 * seed.size()) current = seed;
    Check(current);
  }
  // Damage confined to the inline blocks reaches the PEM and X.509 readers.
  const std::size_t blocks_at = seed.find("<ca>");
  for (int i = 0; i < 1500; ++i) {
    Check(seed.substr(0, blocks_at) + Mutate(seed.substr(blocks_at), rng));
  }
  for (int i = 0; i < 300; ++i) {
    std::string junk(rng() % 512, '\0');
    for (char& c : junk)
      c = static_cast<char>(rng() % 4 == 0 ? rng() : " \n<>#'\"\\abc0."[rng() % 13]);
    Check(junk);
  }
  std::string big(kMaxProfileBytes, '\n');
  Check(big);
  big.assign(kMaxProfileBytes, 'a');
  Check(big);
  big.assign(kMaxProfileBytes - 5, '"');
  Check("<ca>\n" + big);
}

}  // namespace
}  // namespace tarnvex::ovpnclient
