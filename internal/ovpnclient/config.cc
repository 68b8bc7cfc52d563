/*
 * Turns the text of an OpenVPN client profile into a PublicConfig, accepting only listed
 * directives with listed arguments. ParseAt walks the lines once: inline blocks are collected into
 * Blocks, other lines are split by fields and passed to their rule in Directives, which checks the
 * arguments and may add to Profile. After the last line it checks that the required directives are
 * there, then CheckCredentials examines the inline certificates and key. The private key is used
 * for that check and is not copied into the result. RouteRevision digests a finished view.
 */
#include "internal/ovpnclient/config.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "internal/codec/encoding.h"
#include "internal/codec/ip.h"
#include "internal/crypto/hash.h"

namespace tarnvex::ovpnclient {
namespace {

using errors::Errorf;
using errors::Fail;
using errors::New;

// Fixed texts for the refusals. Only two other messages, built in ParseAt, show a word of the
// profile, and that word is a directive name.
constexpr std::string_view kBadInput = "OpenVPN 配置为空、过大或含无效字符";
constexpr std::string_view kBadBlockLine = "OpenVPN 内嵌证书区块格式无效";
constexpr std::string_view kInlineOnly = "仅支持内嵌 CA、证书、私钥与 TLS 保护密钥；不执行外部脚本";
constexpr std::string_view kBadLine = "OpenVPN 指令格式无效";
constexpr std::string_view kDuplicate = "OpenVPN 配置含重复的单值指令";
constexpr std::string_view kOpenBlock = "OpenVPN 内嵌区块未结束或配置过大";
constexpr std::string_view kNeedBasics = "需要 client、dev tun、remote 与 remote-cert-tls server";
constexpr std::string_view kNeedSplit =
    "此预览先支持 route-nopull 与明确 route 的 IPv4 分流配置；暂不导入接管默认路由的配置";
constexpr std::string_view kNeedInline =
    "请导出包含 CA、客户端证书和私钥的单个 .ovpn 文件；不会读取外部密钥文件";
constexpr std::string_view kEncryptedKey = "此预览尚不支持需要密码解锁的 OpenVPN 私钥";
constexpr std::string_view kBadKeyPair = "OpenVPN 客户端证书与私钥无效或不匹配";
constexpr std::string_view kBadCert = "OpenVPN 客户端证书格式无效";
constexpr std::string_view kCertTime = "OpenVPN 客户端证书尚未生效或已过期，请更新配置";
constexpr std::string_view kBadCA = "OpenVPN CA 证书无效";

Error Err(std::string_view text) {
  return New(std::string(text));
}

std::string SHA256Hex(std::string_view data) {
  return codec::HexEncode(crypto::Sha256(codec::AsBytes(data)));
}

// Length of the white-space character (Unicode White_Space) at the start of
// `s`, 0 if there is none.
std::size_t SpaceAt(std::string_view s) {
  // The encodings are matched byte by byte: one byte for ASCII, c2 85 and c2 a0 for the two-byte
  // characters, and three bytes for the rest. For example e3 80 80 gives (3 << 12) | 0 | 0 =
  // 0x3000, the ideographic space.
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (s.size() >= 2 && c == 0xc2 &&
      (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xa0)) {
    return 2;
  }
  if (s.size() >= 3) {
    unsigned cp = ((c & 0x0fu) << 12) | ((static_cast<unsigned char>(s[1]) & 0x3fu) << 6) |
                  (static_cast<unsigned char>(s[2]) & 0x3fu);
    // The code point above is computed from any three bytes; it counts only if the first is a
    // three-byte lead and the others are continuation bytes.
    bool three = (c & 0xf0) == 0xe0 && (static_cast<unsigned char>(s[1]) & 0xc0) == 0x80 &&
                 (static_cast<unsigned char>(s[2]) & 0xc0) == 0x80;
    if (three && (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 ||
                  cp == 0x202f || cp == 0x205f || cp == 0x3000)) {
      return 3;
    }
  }
  return 0;
}

// Length of the white-space character that ends `s`, 0 if none.
std::size_t SpaceBefore(std::string_view s) {
  // Tries the last one, two and three bytes. The length must equal the whole suffix: for " x"
  // SpaceAt gives 1, not 2, so a space before the last letter does not count as trailing.
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (SpaceAt(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string_view TrimSpace(std::string_view s) {
  while (std::size_t n = SpaceAt(s)) s.remove_prefix(n);
  while (std::size_t n = SpaceBefore(s)) s.remove_suffix(n);
  return s;
}

// C0 controls but tab, DEL, and the C1 controls U+0080..U+009F.
bool HasControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
    // In UTF-8 the C1 controls are c2 followed by 80 to 9f. From c2 a0 on the characters are
    // printable or spaces, so a lone c2 is not enough to refuse.
    if (c == 0xc2 && i + 1 < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return true;
    }
  }
  return false;
}

// A decimal integer with an optional sign, as a standard integer parser
// reads it (no spaces, no base prefixes, no overflow).
std::optional<std::int64_t> ParseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // The magnitude of the most negative value; anything past it is out of
  // range, checked before each step so that nothing wraps.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests v * 10 + d > kLimit without computing it. With v = 922337203685477580 a last digit 8
    // gives (kLimit - 8) / 10 = 922337203685477580 and passes, reaching kLimit exactly; a 9 gives
    // ...579 and is refused.
    if (v > (kLimit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // The limit itself, 2^63, has a meaning only as a negative number; the largest positive value is
  // one less.
  if (!negative && v == kLimit) return std::nullopt;
  // Negated while still unsigned, since 2^63 has no positive signed form; 0 - 2^63 wraps to 2^63,
  // which converts to the smallest signed value.
  return negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

bool IntIn(std::string_view s, std::int64_t lo, std::int64_t hi) {
  // Both bounds are included, and text that is not an integer is simply out of range.
  auto v = ParseInt(s);
  return v && *v >= lo && *v <= hi;
}

// A dotted-decimal IPv4 address as a number.
std::optional<std::uint32_t> ParseIPv4(std::string_view s) {
  auto a = codec::IPAddr::Parse(s);
  if (!a || !a->Is4()) return std::nullopt;
  auto b = a->Bytes();
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         b[3];
}

std::string IPv4Text(std::uint32_t v) {
  return codec::IPAddr::V4({static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)})
      .String();
}

bool OneOf(std::string_view s, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed) {
    if (s == a) return true;
  }
  return false;
}

// Every ':'-separated name of `list` is in `allowed` (an empty name never is).
template <std::size_t N>
bool AllIn(std::string_view list, const std::array<std::string_view, N>& allowed) {
  // Takes one name per turn and needs each to match exactly, case included. "AES-128-GCM:" fails,
  // because the text after the colon is an empty name.
  while (true) {
    auto colon = list.find(':');
    std::string_view name = list.substr(0, colon);
    bool found = false;
    for (auto a : allowed) found = found || (!name.empty() && name == a);
    if (!found) return false;
    if (colon == std::string_view::npos) return true;
    list.remove_prefix(colon + 1);
  }
}

constexpr std::array<std::string_view, 3> kDataCiphers = {"AES-128-GCM", "AES-256-GCM",
                                                          "CHACHA20-POLY1305"};
// Both spellings of the suites are listed, since the comparison is plain text and does not
// translate one into the other.
constexpr std::array<std::string_view, 12> kTLS12Ciphers = {
    "TLS-ECDHE-ECDSA-WITH-AES-128-GCM-SHA256",
    "TLS-ECDHE-ECDSA-WITH-AES-256-GCM-SHA384",
    "TLS-ECDHE-RSA-WITH-AES-128-GCM-SHA256",
    "TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384",
    "TLS-ECDHE-ECDSA-WITH-CHACHA20-POLY1305-SHA256",
    "TLS-ECDHE-RSA-WITH-CHACHA20-POLY1305-SHA256",
    "ECDHE-ECDSA-AES128-GCM-SHA256",
    "ECDHE-ECDSA-AES256-GCM-SHA384",
    "ECDHE-RSA-AES128-GCM-SHA256",
    "ECDHE-RSA-AES256-GCM-SHA384",
    "ECDHE-ECDSA-CHACHA20-POLY1305",
    "ECDHE-RSA-CHACHA20-POLY1305",
};
constexpr std::array<std::string_view, 3> kTLS13Ciphers = {
    "TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"};
constexpr std::string_view kProtos[] = {"udp", "udp4", "tcp-client", "tcp4-client"};

bool ValidProto(std::string_view s) {
  for (auto p : kProtos) {
    if (s == p) return true;
  }
  return false;
}

// Inline block texts by name; overwritten with zeros when dropped (the key
// block holds a private key).
struct Blocks {
  std::map<std::string, std::string, std::less<>> text;
  std::string collected;  // the open block's lines so far
  Blocks() = default;
  Blocks(const Blocks&) = delete;
  Blocks& operator=(const Blocks&) = delete;
  // Runs on each way out of ParseAt, errors included. OPENSSL_cleanse is used because the compiler
  // may drop an ordinary overwrite of memory that is about to be freed. Copying is disabled so
  // that no second copy of the key text escapes this.
  ~Blocks() {
    for (auto& [name, t] : text) OPENSSL_cleanse(t.data(), t.size());
    OPENSSL_cleanse(collected.data(), collected.size());
  }
};

// What the directives of one profile have produced so far.
struct Profile {
  std::set<std::string, std::less<>> seen;
  // Stays "udp" when the profile has no proto line.
  std::string transport = "udp";
  std::vector<std::string> endpoints;
  std::vector<std::string> routes;
};

using Args = std::vector<std::string>;
using Rule = bool (*)(const Args&, Profile&);

bool None(const Args& a, Profile&) {
  return a.empty();
}
// The bounds are template arguments, so each range is a plain function that fits the Rule pointer
// type, which could not carry captured values.
template <std::int64_t Lo, std::int64_t Hi>
bool Int(const Args& a, Profile&) {
  return a.size() == 1 && IntIn(a[0], Lo, Hi);
}

bool Remote(const Args& a, Profile& p) {
  // The limit is tested before adding, so the list holds at most kMaxRemotes entries and one more
  // remote fails the profile.
  if (a.empty() || a.size() > 3 || p.endpoints.size() >= kMaxRemotes) return false;
  const std::string& host = a[0];
  if (host.empty() || host.size() > 253 || host[0] == '-') return false;
  // Letters, digits, dots and hyphens only. This also keeps out colons, and with them IPv6
  // literals, so the colon added below is the only one in an endpoint.
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-';
    if (!ok) return false;
  }
  // The port used when the line gives none: "remote host" yields host:1194, "remote host 443"
  // yields host:443.
  std::string port = "1194";
  if (a.size() >= 2) {
    if (!IntIn(a[1], 1, 65535)) return false;
    port = a[1];
  }
  if (a.size() == 3 && !ValidProto(a[2])) return false;
  p.endpoints.push_back(host + ":" + port);
  return true;
}

// Accepts a network and mask with an optional vpn_gateway, and stores them in prefix form. A
// gateway of any other kind is refused.
bool Route(const Args& a, Profile& p) {
  if (a.size() < 2 || a.size() > 3 || p.routes.size() >= kMaxRoutes) return false;
  if (a.size() == 3 && a[2] != "vpn_gateway") return false;
  auto network = ParseIPv4(a[0]);
  auto mask = ParseIPv4(a[1]);
  if (!network || !mask || *mask == 0) return false;
  std::uint32_t inverted = ~*mask;
  if ((inverted & (inverted + 1)) != 0) return false;  // ones, then zeros
  // The network must have no host bits set; it is refused, not rounded down to the start of its
  // range.
  if ((*network & inverted) != 0) return false;
  // Refuses the all-zero network, loopback (first byte 127) and multicast (first four bits 1110).
  if (*network == 0 || (*network >> 24) == 127 || (*network >> 28) == 0xe) return false;
  int bits = 0;
  // Each shift drops one leading one, so the steps until zero count the prefix: 24 for
  // 255.255.255.0. This relies on the mask having no gaps, as checked above.
  for (std::uint32_t m = *mask; m != 0; m <<= 1) ++bits;
  p.routes.push_back(IPv4Text(*network) + "/" + std::to_string(bits));
  return true;
}

// The complete list of accepted directives; a name that is not here fails the whole profile. The
// table is built on the first call and then only read. A new entry needs a rule that checks all
// its arguments, because ParseAt looks no further than the rule's answer.
const std::map<std::string_view, Rule>& Directives() {
  static const std::map<std::string_view, Rule> table = {
      {"client", None},
      {"dev", [](const Args& a, Profile&) { return a.size() == 1 && a[0] == "tun"; }},
      {"proto",
       [](const Args& a, Profile& p) {
         if (a.size() != 1 || !ValidProto(a[0])) return false;
         p.transport = a[0];
         return true;
       }},
      {"remote", Remote},
      {"port", Int<1, 65535>},
      {"resolv-retry",
       [](const Args& a, Profile&) {
         return a.size() == 1 && (a[0] == "infinite" || IntIn(a[0], 1, 300));
       }},
      {"nobind", None},
      {"persist-key", None},
      {"persist-tun", None},
      {"remote-cert-tls",
       [](const Args& a, Profile&) { return a.size() == 1 && a[0] == "server"; }},
      {"verify-x509-name",
       [](const Args& a, Profile&) {
         return a.size() == 1 || (a.size() == 2 && OneOf(a[1], {"name", "subject"}));
       }},
      {"auth",
       [](const Args& a, Profile&) {
         return a.size() == 1 && OneOf(a[0], {"SHA256", "SHA384", "SHA512"});
       }},
      {"auth-nocache", None},
      {"cipher",
       [](const Args& a, Profile&) { return a.size() == 1 && AllIn(a[0], kDataCiphers); }},
      {"data-ciphers",
       [](const Args& a, Profile&) { return a.size() == 1 && AllIn(a[0], kDataCiphers); }},
      {"tls-client", None},
      {"tls-version-min",
       [](const Args& a, Profile&) {
         return a.size() == 1 && OneOf(a[0], {"1.2", "1.3"});
       }},
      {"tls-cipher",
       [](const Args& a, Profile&) { return a.size() == 1 && safeTLSCiphers("tls-cipher", a[0]); }},
      {"tls-ciphersuites",
       [](const Args& a, Profile&) {
         return a.size() == 1 && safeTLSCiphers("tls-ciphersuites", a[0]);
       }},
      {"verb", Int<0, 4>},
      {"route-nopull", None},
      {"route", Route},
      {"explicit-exit-notify",
       [](const Args& a, Profile&) {
         return a.empty() || (a.size() == 1 && IntIn(a[0], 0, 86400));
       }},
      {"key-direction", Int<0, 1>},
      {"tun-mtu", Int<576, 9000>},
      {"connect-timeout", Int<0, 86400>},
      {"connect-retry", Int<0, 86400>},
      {"connect-retry-max", Int<0, 86400>},
      {"server-poll-timeout", Int<0, 86400>},
      {"remote-random", None},
      {"reneg-sec", Int<0, 86400>},
      {"ignore-unknown-option",
       [](const Args& a, Profile&) { return a.size() == 1 && a[0] == "block-outside-dns"; }},
      {"setenv",
       [](const Args& a, Profile&) {
         // Passes the single form "setenv opt block-outside-dns"; other variables are refused.
         return a.size() == 2 && a[0] == "opt" && a[1] == "block-outside-dns";
       }},
  };
  return table;
}

// ---- Certificates and keys -------------------------------------------------

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct PemBlock {
  std::string type;
  std::string der;
};

// The PEM blocks of `text` in order; reading stops at the first block that
// does not decode.
std::vector<PemBlock> PemBlocks(std::string_view text) {
  std::vector<PemBlock> out;
  // The BIO reads straight from the caller's memory without copying, so `text` has to outlive it.
  // It does, as the BIO ends with this function.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return out;
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    out.push_back(
        {name, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    // Overwritten before it is freed, since the block may be a private key.
    OPENSSL_clear_free(data, static_cast<std::size_t>(len));
  }
  // Reaching the end of the text also leaves an error in OpenSSL's queue for this thread; it is
  // dropped so that later calls do not mistake it for their own.
  ERR_clear_error();
  return out;
}

// An X.509 certificate that spans exactly `der`.
X509Ptr ParseCertificate(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it decoded. If p is not at the end, bytes follow the certificate
  // and it is refused.
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
  ERR_clear_error();
  return cert;
}

// RSA keys, EC keys on the NIST curves and Ed25519 keys, in PKCS#8, PKCS#1 or
// SEC 1 form.
PkeyPtr ParsePrivateKey(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!key) return nullptr;
  // The decoder takes any key type OpenSSL knows; the switch narrows that to the accepted ones.
  // The other types fall through to the null return, and the smart pointer frees the key.
  switch (EVP_PKEY_get_base_id(key.get())) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_ED25519:
      return key;
    case EVP_PKEY_EC: {
      char group[64] = {};
      std::size_t glen = 0;
      if (EVP_PKEY_get_utf8_string_param(key.get(), "group", group, sizeof group, &glen) != 1)
        break;
      std::string_view g(group, glen);
      // OpenSSL may report a curve under its short name or its NIST name, so both forms are
      // compared. A key whose group cannot be read by name is refused.
      if (g == "prime256v1" || g == "secp384r1" || g == "secp521r1" || g == "secp224r1" ||
          g == "P-256" || g == "P-384" || g == "P-521" || g == "P-224") {
        return key;
      }
      break;
    }
    default:
      break;
  }
  ERR_clear_error();
  return nullptr;
}

std::optional<std::int64_t> UnixTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  return static_cast<std::int64_t>(timegm(&tm));
}

std::string RFC3339(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // The C fields count years from 1900 and months from 0, hence the two additions. Second 0 prints
  // as 1970-01-01T00:00:00Z.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Fills the certificate fields of `view` from the inline blocks.
Result<void> CheckCredentials(const std::map<std::string, std::string, std::less<>>& blocks,
                              std::chrono::system_clock::time_point now, PublicConfig& view) {
  // A missing block and an empty one look the same to the checks below. The view points into
  // `blocks`, so no copy of the key text is made.
  auto block = [&](std::string_view name) -> std::string_view {
    auto it = blocks.find(name);
    return it == blocks.end() ? std::string_view() : std::string_view(it->second);
  };
  if (block("ca").empty() || block("cert").empty() || block("key").empty())
    return Fail(Err(kNeedInline));
  // The word stands in the PEM label of an encrypted PKCS#8 key and in the Proc-Type header of the
  // older format. Testing the text first gives a message about the password instead of a general
  // key error.
  if (block("key").find("ENCRYPTED") != std::string_view::npos) return Fail(Err(kEncryptedKey));

  std::vector<std::string> chain;
  // The order is kept, as the first certificate is taken as the client's own; blocks of other
  // types are passed over.
  for (PemBlock& b : PemBlocks(block("cert"))) {
    if (b.type == "CERTIFICATE") chain.push_back(std::move(b.der));
  }
  std::optional<std::string> key_der;
  std::vector<PemBlock> key_blocks = PemBlocks(block("key"));
  for (PemBlock& b : key_blocks) {
    // Takes the first block labelled as a private key, plain or with a prefix such as "RSA " or
    // "EC ". Other blocks, for instance "EC PARAMETERS", may come before it.
    if (!key_der &&
        (b.type == "PRIVATE KEY" || (b.type.size() > 12 && b.type.ends_with(" PRIVATE KEY")))) {
      key_der = b.der;
    }
    // Each decoded block is wiped here, chosen or not; key_der holds its own copy, which is wiped
    // as soon as it has been parsed.
    OPENSSL_cleanse(b.der.data(), b.der.size());
  }
  if (chain.empty() || !key_der) return Fail(Err(kBadKeyPair));
  PkeyPtr key = ParsePrivateKey(*key_der);
  OPENSSL_cleanse(key_der->data(), key_der->size());
  X509Ptr leaf = ParseCertificate(chain.front());
  if (!key || !leaf) return Fail(Err(kBadKeyPair));
  // Borrowed from `leaf`, which must stay alive while it is used and remains its owner.
  EVP_PKEY* leaf_key = X509_get0_pubkey(leaf.get());
  // EVP_PKEY_eq returns 0 for different keys and negative values for types it cannot compare, so
  // only 1 counts as a match.
  bool match = leaf_key != nullptr && EVP_PKEY_eq(leaf_key, key.get()) == 1;
  ERR_clear_error();
  if (!match) return Fail(Err(kBadKeyPair));

  X509Ptr cert = ParseCertificate(chain.front());
  if (!cert) return Fail(Err(kBadCert));
  auto not_before = UnixTime(X509_get0_notBefore(cert.get()));
  auto not_after = UnixTime(X509_get0_notAfter(cert.get()));
  std::int64_t seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  // The start second is included and the end second is not. A certificate ending at 12:00:00 is
  // accepted at 11:59:59.9, which is floored to 11:59:59, and refused at 12:00:00.
  if (!not_before || !not_after || seconds < *not_before || seconds >= *not_after)
    return Fail(Err(kCertTime));

  auto ca = PemBlocks(block("ca"));
  if (ca.empty() || !ParseCertificate(ca.front().der)) return Fail(Err(kBadCA));

  // Digest of the decoded certificate, not of its PEM text, so line breaks or notes around the
  // block do not change it.
  view.certificate_sha256 = SHA256Hex(chain.front());
  view.certificate_expires = RFC3339(*not_after);
  return {};
}

}  // namespace

// Splits a line into words with quotes and backslash escapes; nothing is returned when the line is
// malformed. For example, verify-x509-name "a b" name gives three fields, the second being a b
// without its quotes. A line holding only a comment gives an empty list, which is not an error
// here.
std::optional<std::vector<std::string>> fields(std::string_view line) {
  if (HasControl(line)) return std::nullopt;
  std::vector<std::string> out;
  std::string cur;
  bool in_field = false;
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote == 0 && (c == ' ' || c == '\t')) {
      if (in_field) out.push_back(std::move(cur));
      // cur was just moved from, which leaves its content unspecified, so it is cleared before the
      // next field.
      cur.clear();
      in_field = false;
      continue;
    }
    // A comment starts only where a field could start: in "a #b" the rest is dropped, while "a#b"
    // is one field.
    if (quote == 0 && !in_field && (c == '#' || c == ';')) break;
    // Set before the character is looked at, so that a pair of quotes with nothing between them
    // still produces an empty field.
    in_field = true;
    if (c == '\\') {
      // The backslash takes the next character as it is, inside either kind of quotes too; at the
      // end of the line there is none to take.
      if (++i == line.size()) return std::nullopt;
      cur += line[i];
    } else if (quote != 0 && c == quote) {
      quote = 0;
    } else if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else {
      cur += c;
    }
  }
  if (quote != 0) return std::nullopt;
  if (in_field) out.push_back(std::move(cur));
  // Quotes and escapes can join the halves of a control character that the
  // line itself did not show whole.
  for (const std::string& f : out) {
    if (HasControl(f)) return std::nullopt;
  }
  return out;
}

// Whether a name may be shown in an error message: a lower-case letter, then up to 40 letters,
// digits or hyphens.
bool safeDirective(std::string_view name) {
  if (name.empty() || name.size() > 41 || name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool safeTLSCiphers(std::string_view directive, std::string_view list) {
  // Limits the text before it is split and compared. The two directives have separate lists, so a
  // TLS 1.3 suite under tls-cipher is refused.
  if (list.size() > kMaxTLSCipherText) return false;
  if (directive == "tls-cipher") return AllIn(list, kTLS12Ciphers);
  if (directive == "tls-ciphersuites") return AllIn(list, kTLS13Ciphers);
  return false;
}

Result<PublicConfig> Parse(std::string_view profile) {
  return ParseAt(profile, std::chrono::system_clock::now());
}

// `now` is a parameter so that the validity check of the certificate depends on the caller's clock
// and not on a hidden one.
Result<PublicConfig> ParseAt(std::string_view profile, std::chrono::system_clock::time_point now) {
  if (profile.empty() || profile.size() > kMaxProfileBytes ||
      profile.find('\0') != std::string_view::npos) {
    return Fail(Err(kBadInput));
  }
  // Blocks and Profile live only for this call. The result takes over the endpoint and route
  // lists, while the block texts are wiped on return.
  Profile state;
  Blocks blocks;
  std::optional<std::string> open;  // the block being collected
  std::string& collected = blocks.collected;
  std::string_view rest = profile;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The byte order mark is removed before trimming, because SpaceAt does not count it as white
    // space and trimming would stop in front of it.
    if (line.starts_with("\xef\xbb\xbf")) line.remove_prefix(3);
    line = TrimSpace(line);

    if (open) {
      // Only the exact closing tag ends a block: for "ca" that is "</ca>", 2 + 3 characters. Other
      // lines starting with '<' are refused, so blocks cannot nest or be closed by the wrong name.
      if (line.size() == open->size() + 3 && line.starts_with("</") && line.ends_with('>') &&
          line.substr(2, open->size()) == *open) {
        std::string& slot = blocks.text[*open];
        OPENSSL_cleanse(slot.data(), slot.size());
        // The swap hands over the buffer, so long key text is not copied; `collected` gets the
        // slot's old string back, ready for the next block.
        slot.swap(collected);
        collected.clear();
        open.reset();
      } else if (line.starts_with('<')) {
        return Fail(Err(kBadBlockLine));
      } else {
        // Lines are stored trimmed and with a plain newline, whatever line ends the profile uses.
        // The opening tag takes more bytes than a missing last newline adds, so the text fits the
        // space reserved for it.
        collected.append(line);
        collected += '\n';
      }
      continue;
    }
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '<') {
      std::string_view name = line.substr(1);
      if (name.ends_with('>')) name.remove_suffix(1);
      // The brackets must account for exactly two characters: "<ca" leaves the name "ca" with 3
      // characters in the line instead of 4, and is refused.
      bool well_formed = line.size() == name.size() + 2 && line.back() == '>';
      bool allowed = OneOf(name, {"ca", "cert", "key", "tls-auth", "tls-crypt"});
      // A block that already has text may not come again; one that was closed empty may still be
      // filled by a later one.
      auto it = blocks.text.find(name);
      if (!well_formed || !allowed || (it != blocks.text.end() && !it->second.empty()))
        return Fail(Err(kInlineOnly));
      open = std::string(name);
      collected.reserve(profile.size());  // no reallocation leaves key bytes behind
      continue;
    }

    auto f = fields(line);
    if (!f || f->empty()) return Fail(Err(kBadLine));
    const std::string& directive = f->front();
    auto rule = Directives().find(directive);
    if (rule == Directives().end()) {
      // An unknown name comes straight from the profile, so it is quoted in the message only when
      // it is made of plain characters; otherwise a fixed word takes its place.
      std::string shown =
          errors::Quote(safeDirective(directive) ? std::string_view(directive) : "未知");
      return Fail(
          Errorf("不支持 OpenVPN 指令 {}；请使用无脚本、无外部文件的 TUN 证书分流配置", shown));
    }
    // insert reports whether the name is new, so this test also records it. Only remote and route
    // may repeat, since they add to lists.
    if (directive != "remote" && directive != "route" && !state.seen.insert(directive).second) {
      return Fail(Err(kDuplicate));
    }
    state.seen.insert(directive);
    Args args(f->begin() + 1, f->end());
    // The name is one from the table at this point, so the message can show it as it is.
    if (!rule->second(args, state)) return Fail(Errorf("OpenVPN 指令 {} 的参数不支持", directive));
  }
  if (open) return Fail(Err(kOpenBlock));

  auto has = [&](std::string_view d) { return state.seen.contains(d); };
  if (!has("client") || !has("dev") || !has("remote-cert-tls") || state.endpoints.empty()) {
    return Fail(Err(kNeedBasics));
  }
  // The view is for split routing only: the profile has to decline the server's routes and name at
  // least one of its own.
  if (!has("route-nopull") || state.routes.empty()) return Fail(Err(kNeedSplit));
  PublicConfig view;
  view.protocol = std::string(kProtocol);
  view.transport = state.transport;
  view.endpoints = std::move(state.endpoints);
  view.routes = std::move(state.routes);
  view.security = std::string(kSecurity);
  // Checked last, so a profile refused for its directives needs no certificate work.
  TV_CHECK(CheckCredentials(blocks.text, now, view));
  return view;
}

// Digests the JSON form of the whole view, so a change of endpoint, transport or certificate
// alters the revision just as a change of route does.
std::string RouteRevision(const PublicConfig& p) {
  // The view holds only strings, which always encode.
  return SHA256Hex(codec::EncodeJSON(p).value_or(std::string()));
}

}  // namespace tarnvex::ovpnclient
