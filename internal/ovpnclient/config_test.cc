/*
 * Checks the profile parser by building small profile texts and comparing the outcome with an
 * expected view or an exact error message. Most texts come from a shared minimal head, optional
 * extra lines and a shared certificate and key pair, so a case usually varies one thing in an
 * otherwise accepted profile. The text goes through ParseAt at a fixed time, and the result is
 * reduced to a string in which empty means accepted. The line splitter and the name and cipher
 * checks are also called directly, for edge cases that are hard to tell apart through a whole
 * profile.
 */
#include "internal/ovpnclient/config.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "internal/ovpnclient/testcert.h"

namespace tarnvex::ovpnclient {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Unix seconds. kNow must stay between the two bounds, or the cases that expect acceptance would
// fail on certificate validity. The accepted-view test also spells kNotAfter out as text, so a new
// value has to be changed there too.
constexpr std::int64_t kNotBefore = 1577836800;                                       // 2020-01-01
constexpr std::int64_t kNotAfter = 2208988800;                                        // 2040-01-01
const system_clock::time_point kNow = system_clock::time_point(seconds(1893456000));  // 2030-01-01

// EVP_Digest sets n to the 32 bytes written. The two-digit format keeps leading zeros, so byte
// 0x0a gives "0a" and the result is 64 characters long, as the parser's own hashes are.
std::string Sha256Hex(const std::string& data) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

// The certificate is kept both as PEM, which goes into a profile, and as DER, which is what
// certificate_sha256 is computed over.
struct Credentials {
  testing::Pkey key;
  std::string cert;
  std::string cert_der;
  std::string key_pem;
};

// Built once and then shared. Profile calls this separately for the certificate and for the key,
// so a new pair on each call would put a key beside a certificate it does not match. The key has
// to exist before the certificate and its PEM text are made from it.
const Credentials& EC() {
  static const Credentials c = [] {
    Credentials c;
    c.key = testing::NewKey("EC", "P-256");
    c.cert = testing::CertPEM(c.key.get(), kNotBefore, kNotAfter, &c.cert_der);
    c.key_pem = testing::KeyPEM(c.key.get(), true);
    return c;
  }();
  return c;
}

// The smallest head that passes the final checks; FinalChecks removes its lines one by one to show
// that each is needed. Other cases rely on its exact content: the single remote and the single
// route count towards the limits, and the first two lines are skipped by byte length in
// InputAndBlocks.
const char kHead[] =
    "client\n"
    "dev tun\n"
    "remote vpn.example.net\n"
    "remote-cert-tls server\n"
    "route-nopull\n"
    "route 10.0.0.0 255.0.0.0\n";

// Each argument must be empty or end in a newline, because the closing tag has to stand on its own
// line. The order written is CA, certificate, key, unlike the parameter order. An empty argument
// leaves an empty block, which the final checks treat as absent.
std::string Blocks(const std::string& cert, const std::string& key, const std::string& ca) {
  return "<ca>\n" + ca + "</ca>\n<cert>\n" + cert + "</cert>\n<key>\n" + key + "</key>\n";
}

// Extra lines go after the head and before the blocks, so they are read with the head's directives
// already seen. The client certificate doubles as the CA certificate.
std::string Profile(const std::string& extra = "") {
  return kHead + extra + Blocks(EC().cert, EC().key_pem, EC().cert);
}

// An empty string means the profile was accepted. Time defaults to kNow rather than the machine's
// clock, so results do not change from day to day.
std::string ErrorOf(const std::string& text, system_clock::time_point now = kNow) {
  auto r = ParseAt(text, now);
  return r ? "" : r.error().Message();
}

std::string ArgError(const char* d) {
  return fmt::format("OpenVPN 指令 {} 的参数不支持", d);
}
// The caller passes the name with its quotes, since the message shows either the real name or a
// fixed placeholder when the name is not fit to be quoted.
std::string Unsupported(const char* quoted) {
  return fmt::format("不支持 OpenVPN 指令 {}；请使用无脚本、无外部文件的 TUN 证书分流配置", quoted);
}

TEST(Parse, AcceptedProfileView) {
  auto r = ParseAt(std::string(kHead) +
                       "proto tcp-client\nremote 192.0.2.1 443 tcp-client\nroute 172.16.0.0 "
                       "255.240.0.0 vpn_gateway\n" +
                       Blocks(EC().cert, EC().key_pem, EC().cert),
                   kNow);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->protocol, "openvpn");
  EXPECT_EQ(r->transport, "tcp-client");
  EXPECT_EQ(r->endpoints, (std::vector<std::string>{"vpn.example.net:1194", "192.0.2.1:443"}));
  EXPECT_EQ(r->routes, (std::vector<std::string>{"10.0.0.0/8", "172.16.0.0/12"}));
  EXPECT_EQ(r->certificate_sha256, Sha256Hex(EC().cert_der));
  EXPECT_EQ(r->certificate_expires, "2040-01-01T00:00:00Z");
  EXPECT_EQ(r->security, "OpenVPN TLS · 经典加密");
  EXPECT_EQ(ParseAt(Profile(), kNow)->transport, "udp");

  // The expected text fixes field names and order as well as values, because RouteRevision hashes
  // these same bytes: renaming or moving a field would change the revision of an unchanged
  // profile. The certificate hash is spliced in from the result, as the key pair is new in each
  // run.
  const std::string json = *codec::EncodeJSON(*r);
  EXPECT_EQ(
      json,
      "{\"protocol\":\"openvpn\",\"transport\":\"tcp-client\",\"endpoints\":[\"vpn.example.net:"
      "1194\","
      "\"192.0.2.1:443\"],\"routes\":[\"10.0.0.0/8\",\"172.16.0.0/12\"],\"certificate_sha256\":\"" +
          r->certificate_sha256 +
          "\",\"certificate_expires\":\"2040-01-01T00:00:00Z\",\"security\":\"OpenVPN TLS · "
          "经典加密\"}");
  EXPECT_EQ(json.find("PRIVATE"), std::string::npos);
  EXPECT_EQ(RouteRevision(*r), Sha256Hex(json));
  // Order counts: the same routes listed the other way round give a different revision.
  PublicConfig swapped = *r;
  std::swap(swapped.routes[0], swapped.routes[1]);
  EXPECT_NE(RouteRevision(swapped), RouteRevision(*r));
}

// Each row is inserted into an otherwise accepted profile, so the head takes part in the outcome.
// One more "dev tun" is already a duplicate, while remote and route may repeat, even with
// identical arguments.
TEST(Parse, DirectiveTable) {
  const std::string dup = "OpenVPN 配置含重复的单值指令";
  const std::string bad_line = "OpenVPN 指令格式无效";
  struct Case {
    std::string lines;
    std::string want;  // empty: accepted
  };
  // Rows sit on both sides of a limit where there is one, such as tun-mtu 576 and 9000 against 575
  // and 9001. The long name starting with "a2345" has 42 characters, one over the limit for
  // quoting, so the placeholder appears. Among the oversized numbers, 18446744073709551621 is 2^64
  // + 5; wrapped it would become 5, a value that an earlier row shows is accepted. Length alone is
  // no ground for refusal: the zero-padded port still equals 1194.
  const std::vector<Case> cases = {
      {"proto udp4\nport 1194\nresolv-retry infinite\nnobind\npersist-key\npersist-tun\n", ""},
      {"verify-x509-name vpn.example.net name\nauth "
       "SHA512\nauth-nocache\ntls-client\ntls-version-min 1.3\n",
       ""},
      {"cipher AES-256-GCM\ndata-ciphers AES-128-GCM:AES-256-GCM:CHACHA20-POLY1305\nverb 4\n", ""},
      {"tls-cipher TLS-ECDHE-RSA-WITH-AES-128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305\n", ""},
      {"tls-ciphersuites TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256\n", ""},
      {"explicit-exit-notify\nkey-direction 1\ntun-mtu 576\nconnect-timeout 0\nconnect-retry "
       "86400\n",
       ""},
      {"connect-retry-max 5\nserver-poll-timeout +3\nremote-random\nreneg-sec 86400\n", ""},
      {"ignore-unknown-option block-outside-dns\nsetenv opt block-outside-dns\n", ""},
      {"verify-x509-name 'CN=vpn server' subject # trailing comment\n", ""},
      {"tun-mtu 9000\nexplicit-exit-notify 2\n", ""},
      // Repeats.
      {"dev tun\n", dup},
      {"verb 1\nverb 1\n", dup},
      {"route 10.0.0.0 255.0.0.0\nremote vpn.example.net\n", ""},
      // Unsupported directives, quoted when the name is plain.
      {"script-security 2\n", Unsupported("\"script-security\"")},
      {"up /etc/openvpn/up.sh\n", Unsupported("\"up\"")},
      {"plugin /usr/lib/openvpn/plugin.so\n", Unsupported("\"plugin\"")},
      {"auth-user-pass creds.txt\n", Unsupported("\"auth-user-pass\"")},
      {"redirect-gateway def1\n", Unsupported("\"redirect-gateway\"")},
      {"Client\n", Unsupported("\"未知\"")},
      {"\"dev\\\"x\"\n", Unsupported("\"未知\"")},
      {"a23456789012345678901234567890123456789012\n", Unsupported("\"未知\"")},
      // Arguments.
      {"proto tcp\n", ArgError("proto")},
      {"proto\n", ArgError("proto")},
      {"nobind 1\n", ArgError("nobind")},
      {"port 0\n", ArgError("port")},
      {"port 0x10\n", ArgError("port")},
      {"resolv-retry 0\n", ArgError("resolv-retry")},
      {"resolv-retry 301\n", ArgError("resolv-retry")},
      {"verify-x509-name vpn prefix\n", ArgError("verify-x509-name")},
      {"auth SHA1\n", ArgError("auth")},
      {"cipher AES-256-GCM:AES-256-CBC\n", ArgError("cipher")},
      {"data-ciphers AES-256-GCM:\n", ArgError("data-ciphers")},
      {"data-ciphers aes-256-gcm\n", ArgError("data-ciphers")},
      {"tls-version-min 1.1\n", ArgError("tls-version-min")},
      {"tls-cipher DHE-RSA-AES256-SHA\n", ArgError("tls-cipher")},
      {"tls-cipher TLS_AES_128_GCM_SHA256\n", ArgError("tls-cipher")},
      {"tls-ciphersuites TLS_AES_128_GCM_SHA256::TLS_AES_256_GCM_SHA384\n",
       ArgError("tls-ciphersuites")},
      {"verb 5\n", ArgError("verb")},
      {"verb -1\n", ArgError("verb")},
      {"verb 99999999999999999999\n", ArgError("verb")},
      // Numbers past 64 bits are refused, never wrapped to small ones.
      {"connect-retry-max 18446744073709551621\n", ArgError("connect-retry-max")},
      {"connect-retry-max 18446744073709551616\n", ArgError("connect-retry-max")},
      {"port 18446744073709551617\n", ArgError("port")},
      {"remote vpn.example.com 18446744073709551617\n", ArgError("remote")},
      {"verb -18446744073709551615\n", ArgError("verb")},
      {"verb 9223372036854775808\n", ArgError("verb")},
      {"verb -9223372036854775808\n", ArgError("verb")},
      {"port 000000000000000000000001194\n", ""},
      {"tun-mtu 575\n", ArgError("tun-mtu")},
      {"tun-mtu 9001\n", ArgError("tun-mtu")},
      {"reneg-sec 86401\n", ArgError("reneg-sec")},
      {"key-direction 2\n", ArgError("key-direction")},
      {"explicit-exit-notify 1 2\n", ArgError("explicit-exit-notify")},
      {"ignore-unknown-option block-ipv6\n", ArgError("ignore-unknown-option")},
      {"setenv opt block-ipv6\n", ArgError("setenv")},
      {"setenv FORWARD_COMPATIBLE 1\n", ArgError("setenv")},
      // Remotes.
      {"remote 2001:db8::1 1194\n", ArgError("remote")},
      {"remote -vpn.example.net\n", ArgError("remote")},
      {"remote vpn_example.net\n", ArgError("remote")},
      {"remote vpn.example.net 0\n", ArgError("remote")},
      {"remote vpn.example.net 1194 tcp\n", ArgError("remote")},
      {"remote vpn.example.net 1194 udp extra\n", ArgError("remote")},
      {"remote " + std::string(254, 'a') + "\n", ArgError("remote")},
      {"remote " + std::string(253, 'a') + "\n", ""},
      {[] {
         // Seven more remotes plus the one in the head make 8, exactly kMaxRemotes.
         std::string s;
         for (int i = 0; i < 7; ++i) s += "remote vpn.example.net\n";
         return s;
       }(),
       ""},
      {[] {
         // One further remote makes 9, and the refusal is reported as an argument error of remote.
         std::string s;
         for (int i = 0; i < 8; ++i) s += "remote vpn.example.net\n";
         return s;
       }(),
       ArgError("remote")},
      // Routes.
      {"route 10.0.0.1 255.0.0.0\n", ArgError("route")},
      {"route 0.0.0.0 0.0.0.0\n", ArgError("route")},
      {"route 0.0.0.0 128.0.0.0\n", ArgError("route")},
      {"route 127.0.0.0 255.0.0.0\n", ArgError("route")},
      {"route 224.0.0.0 240.0.0.0\n", ArgError("route")},
      {"route 10.0.0.0 255.0.255.0\n", ArgError("route")},
      {"route 10.0.0.0 255.0.0.0 net_gateway\n", ArgError("route")},
      {"route 10.0.0.0\n", ArgError("route")},
      {"route 010.0.0.0 255.0.0.0\n", ArgError("route")},
      {"route 10.0.0.0 255.0.0.0 vpn_gateway extra\n", ArgError("route")},
      {"route 192.168.1.7 255.255.255.255\n", ""},
      {[] {
         // 127 routes plus the head's one make 128, exactly kMaxRoutes.
         std::string s;
         for (int i = 0; i < 127; ++i) s += fmt::format("route 172.16.{}.0 255.255.255.0\n", i);
         return s;
       }(),
       ""},
      {[] {
         // This makes 129 routes. The third octet only reaches 127, so each address is valid by
         // itself and the count is what gets refused.
         std::string s;
         for (int i = 0; i < 128; ++i) s += fmt::format("route 172.16.{}.0 255.255.255.0\n", i);
         return s;
       }(),
       ArgError("route")},
      // Line syntax.
      {"verb 1 \"unclosed\n", bad_line},
      {"verb 1\\\n", bad_line},
      {"verb\x01 1\n", bad_line},
      {"\"\"\n", Unsupported("\"未知\"")},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure. The printed input is
  // cut to 200 characters because some rows hold very long names or over a hundred routes.
  for (const Case& c : cases)
    EXPECT_EQ(ErrorOf(Profile(c.lines)), c.want) << c.lines.substr(0, 200);
  // The head's own line is edited in place, since an added one would be a second remote-cert-tls
  // directive. The 10 is the length of "tls server".
  std::string client_tls = Profile();
  client_tls.replace(client_tls.find("tls server"), 10, "tls client");
  EXPECT_EQ(ErrorOf(client_tls), ArgError("remote-cert-tls"));
}

// Keeps two outcomes apart: an empty list for a blank or comment-only line, and nullopt for a
// malformed one.
TEST(Parse, Fields) {
  using V = std::vector<std::string>;
  // The bytes C2 85 are the UTF-8 form of the control character U+0085. They are refused even when
  // quotes or a backslash stand between them, because dropping those joins the bytes in the
  // finished field; checking the raw line alone would miss this. C3 A9 is an ordinary letter and
  // passes. An open quote inside a comment does not count as unclosed.
  const std::pair<const char*, std::optional<V>> cases[] = {
      {"remote host 443", V{"remote", "host", "443"}},
      {"a\t b  c", V{"a", "b", "c"}},
      {"a 'b c' \"d e\"", V{"a", "b c", "d e"}},
      {"a x'b c'y", V{"a", "xb cy"}},
      {"a '' \"\"", V{"a", "", ""}},
      {"a 'it\\'s' \"q\\\"\"", V{"a", "it's", "q\""}},
      {"a b\\ c", V{"a", "b c"}},
      {"a \"#;\" b#c d;e", V{"a", "#;", "b#c", "d;e"}},
      {"a # comment 'x", V{"a"}},
      {"a ;comment", V{"a"}},
      {"# only", V{}},
      {"", V{}},
      {"a 'b", std::nullopt},
      {"a \"b'", std::nullopt},
      {"a b\\", std::nullopt},
      {"a\rb", std::nullopt},
      {"a \x7f", std::nullopt},
      {"a \xc2\x85", std::nullopt},
      {"a \xc2''\x85", std::nullopt},
      {"a \xc2\\\x85", std::nullopt},
      {"a '\xc2'\x9e", std::nullopt},
      {"a \xc3\xa9", V{"a", "\xc3\xa9"}},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(fields(line), want) << line;
  EXPECT_TRUE(safeDirective("tls-crypt-v2"));
  EXPECT_FALSE(safeDirective("2fa"));
  EXPECT_FALSE(safeDirective(std::string(42, 'a')));
  EXPECT_TRUE(safeDirective(std::string(41, 'a')));
  // The name is a valid data cipher, but "cipher" is not one of the two directives this function
  // knows, so the answer is false.
  EXPECT_FALSE(safeTLSCiphers("cipher", "AES-256-GCM"));
  // One name has 22 characters and each repeat adds 23 with its colon. The loop stops at 22 + 43 *
  // 23 = 1011, within the 1024 limit; one more repeat gives 1034 and is refused. Repeated names
  // are no obstacle in themselves.
  std::string long_list = "TLS_AES_128_GCM_SHA256";
  while (long_list.size() + 23 <= 1024) long_list += ":TLS_AES_128_GCM_SHA256";
  EXPECT_TRUE(safeTLSCiphers("tls-ciphersuites", long_list));
  EXPECT_FALSE(safeTLSCiphers("tls-ciphersuites", long_list + ":TLS_AES_128_GCM_SHA256"));
}

TEST(Parse, InputAndBlocks) {
  const std::string bad_input = "OpenVPN 配置为空、过大或含无效字符";
  const std::string inline_only = "仅支持内嵌 CA、证书、私钥与 TLS 保护密钥；不执行外部脚本";
  const std::string open_block = "OpenVPN 内嵌区块未结束或配置过大";
  const std::string block_line = "OpenVPN 内嵌证书区块格式无效";
  const std::string good = Profile();
  const std::string blocks = Blocks(EC().cert, EC().key_pem, EC().cert);

  EXPECT_EQ(ErrorOf(""), bad_input);
  // The explicit length of 2 keeps the NUL byte in the string; without it the literal would end at
  // "#" and the profile would be accepted.
  EXPECT_EQ(ErrorOf(good + std::string("#\0", 2)), bad_input);
  // The "#" turns the padding into a comment, so size is the only thing tested: exactly
  // kMaxProfileBytes passes and one byte more does not.
  std::string padded = good + "#";
  padded.resize(kMaxProfileBytes, 'x');
  EXPECT_EQ(ErrorOf(padded), "");
  EXPECT_EQ(ErrorOf(padded + "x"), bad_input);

  // Line ends, byte-order marks on any line, white space and comments.
  std::string crlf;
  // Carriage returns are added inside the PEM blocks too, so block content must tolerate them as
  // well as directive lines.
  for (char c : good) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_EQ(ErrorOf(crlf), "");
  // The literal is split after the mark because "c" is a hex digit and would otherwise be read as
  // part of the \xbf escape. substr(15) skips "client\n" (7 bytes) and "dev tun\n" (8 bytes),
  // which are written out here in altered form; repeating "dev tun" would be a duplicate.
  EXPECT_EQ(ErrorOf("\xef\xbb\xbf"
                    "client\n\xef\xbb\xbf  dev tun  \n# c\n; c\n\n" +
                    std::string(kHead).substr(15) + blocks),
            "");
  // One mark is dropped per line. The second stays in the directive name, which then is not plain
  // enough to be quoted.
  EXPECT_EQ(ErrorOf("\xef\xbb\xbf\xef\xbb\xbf"
                    "client\n"),
            Unsupported("\"未知\""));

  // Blocks.
  EXPECT_EQ(ErrorOf(Profile("<connection>\nremote x\n</connection>\n")), inline_only);
  EXPECT_EQ(ErrorOf(Profile("<ca >\n</ca >\n")), inline_only);
  EXPECT_EQ(ErrorOf(Profile("<ca\n")), inline_only);
  EXPECT_EQ(ErrorOf(Profile("</ca>\n")), inline_only);
  EXPECT_EQ(
      ErrorOf(Profile("<tls-auth>\n#\nstatic key\n</tls-auth>\n<tls-crypt>\nk\n</tls-crypt>\n")),
      "");
  EXPECT_EQ(ErrorOf(Profile("<ca>\n</ca>\n")), "");  // an empty block may be given again
  // Unlike the empty block above, a CA block that already has content cannot be given a second
  // time.
  EXPECT_EQ(ErrorOf(good + "<ca>\nx\n</ca>\n"), inline_only);
  // Inside an open block, a line that looks like another opening tag or a different closing tag is
  // an error rather than content.
  EXPECT_EQ(ErrorOf(Profile("<tls-auth>\n<tls-auth>\n</tls-auth>\n")), block_line);
  EXPECT_EQ(ErrorOf(Profile("<tls-auth>\n</ca>\n</tls-auth>\n")), block_line);
  // The key block is never closed and the certificate block is absent; the open block is what gets
  // reported. The inner parentheses make the concatenation start from a std::string, as two
  // character arrays cannot be added.
  EXPECT_EQ(ErrorOf(kHead + ("<ca>\n" + EC().cert + "</ca>\n<key>\n" + EC().key_pem)), open_block);
  EXPECT_EQ(ErrorOf(Profile("<tls-auth>\n  </tls-auth>  \n")), "");
}

TEST(Parse, FinalChecks) {
  const Credentials& ec = EC();
  const std::string need_basics = "需要 client、dev tun、remote 与 remote-cert-tls server";
  const std::string need_split =
      "此预览先支持 route-nopull 与明确 route 的 IPv4 分流配置；暂不导入接管默认路由的配置";
  const std::string need_inline =
      "请导出包含 CA、客户端证书和私钥的单个 .ovpn 文件；不会读取外部密钥文件";
  const std::string pair = "OpenVPN 客户端证书与私钥无效或不匹配";
  const std::string blocks = Blocks(ec.cert, ec.key_pem, ec.cert);
  // Cuts one line out of kHead. The argument must match the head's text exactly, newline included:
  // if find fails, erase throws std::out_of_range.
  auto without = [&](const std::string& line) {
    std::string head = kHead;
    head.erase(head.find(line), line.size());
    return head + blocks;
  };
  EXPECT_EQ(ErrorOf(without("client\n")), need_basics);
  EXPECT_EQ(ErrorOf(without("dev tun\n")), need_basics);
  EXPECT_EQ(ErrorOf(without("remote vpn.example.net\n")), need_basics);
  EXPECT_EQ(ErrorOf(without("remote-cert-tls server\n")), need_basics);
  EXPECT_EQ(ErrorOf(without("route-nopull\n")), need_split);
  EXPECT_EQ(ErrorOf(without("route 10.0.0.0 255.0.0.0\n")), need_split);
  EXPECT_EQ(ErrorOf(kHead + Blocks(ec.cert, ec.key_pem, "")), need_inline);
  EXPECT_EQ(ErrorOf(kHead + Blocks("", ec.key_pem, ec.cert)), need_inline);
  EXPECT_EQ(ErrorOf(kHead + Blocks(ec.cert, "", ec.cert)), need_inline);
  // The header line is placed before an otherwise usable key, so its presence in the block is
  // enough to refuse the profile, with a message of its own rather than the mismatch one.
  EXPECT_EQ(ErrorOf(kHead + Blocks(ec.cert, "Proc-Type: 4,ENCRYPTED\n" + ec.key_pem, ec.cert)),
            "此预览尚不支持需要密码解锁的 OpenVPN 私钥");

  // Key pairs of the supported kinds in their common encodings.
  const std::pair<const char*, const char*> kinds[] = {
      {"RSA", nullptr}, {"EC", "P-384"}, {"ED25519", nullptr}};
  for (auto [type, param] : kinds) {
    testing::Pkey key = testing::NewKey(type, param);
    // Each certificate is made from its own key while the CA block still holds the unrelated
    // shared certificate. Acceptance shows that the client certificate is not required to chain to
    // that CA.
    std::string cert = testing::CertPEM(key.get(), kNotBefore, kNotAfter);
    EXPECT_EQ(ErrorOf(kHead + Blocks(cert, testing::KeyPEM(key.get(), true), ec.cert)), "") << type;
    if (std::string(type) != "ED25519") {
      EXPECT_EQ(ErrorOf(kHead + Blocks(cert, testing::KeyPEM(key.get(), false), ec.cert)), "")
          << type;
    }
  }
  // Same type and curve as the shared key, so only the comparison of the key with the certificate
  // can tell them apart.
  testing::Pkey other = testing::NewKey("EC", "P-256");
  EXPECT_EQ(ErrorOf(kHead + Blocks(ec.cert, testing::KeyPEM(other.get(), true), ec.cert)), pair);
  // Here key and certificate do match; the curve is what is refused, under the same message as a
  // mismatch.
  testing::Pkey k1 = testing::NewKey("EC", "secp256k1");
  EXPECT_EQ(ErrorOf(kHead + Blocks(testing::CertPEM(k1.get(), kNotBefore, kNotAfter),
                                   testing::KeyPEM(k1.get(), true), ec.cert)),
            pair);
  EXPECT_EQ(ErrorOf(kHead + Blocks("not pem\n", ec.key_pem, ec.cert)), pair);
  EXPECT_EQ(ErrorOf(kHead + Blocks(ec.key_pem, ec.key_pem, ec.cert)), pair);  // no certificate
  EXPECT_EQ(ErrorOf(kHead + Blocks(ec.cert, ec.cert, ec.cert)), pair);        // no key
  // The PEM markers are well formed but the body is not a certificate, so the failure comes from
  // decoding it and not from finding the block.
  EXPECT_EQ(ErrorOf(kHead + Blocks("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
                                   ec.key_pem, ec.cert)),
            pair);
  // A chain: the first certificate is the client's.
  EXPECT_EQ(ErrorOf(kHead + Blocks(ec.cert + testing::CertPEM(other.get(), 0, kNotAfter),
                                   ec.key_pem, ec.cert)),
            "");

  // Validity: from the start second on, up to but not at the end.
  const std::string expired = "OpenVPN 客户端证书尚未生效或已过期，请更新配置";
  const std::string good = Profile();
  using TP = system_clock::time_point;
  // The validity window is half-open. One-second steps on both sides of each bound pin this down:
  // the start second is accepted and the end second is already expired.
  EXPECT_EQ(ErrorOf(good, TP(seconds(kNotBefore))), "");
  EXPECT_EQ(ErrorOf(good, TP(seconds(kNotBefore - 1))), expired);
  EXPECT_EQ(ErrorOf(good, TP(seconds(kNotAfter - 1))), "");
  EXPECT_EQ(ErrorOf(good, TP(seconds(kNotAfter))), expired);
  EXPECT_EQ(ErrorOf(good), "");  // the real clock, well inside the window

  // The CA block: its first PEM block, of any type, must be a certificate.
  EXPECT_EQ(ErrorOf(kHead + Blocks(ec.cert, ec.key_pem, "junk\n")), "OpenVPN CA 证书无效");
  // A valid certificate follows the key, yet the block is refused: the search does not move on
  // past a first PEM block of the wrong type.
  EXPECT_EQ(ErrorOf(kHead + Blocks(ec.cert, ec.key_pem, ec.key_pem + ec.cert)),
            "OpenVPN CA 证书无效");
  // Plain text ahead of the first PEM block is skipped and does not count as a block.
  EXPECT_EQ(ErrorOf(kHead + Blocks(ec.cert, ec.key_pem, "text before\n" + ec.cert)), "");
}

}  // namespace
}  // namespace tarnvex::ovpnclient
