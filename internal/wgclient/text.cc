/*
 * Turns configuration text into a profile in one pass over its lines. Parse keeps track of the
 * open section and the keys already seen in it, then hands each lower-cased key and trimmed value
 * to the handler for that section. The handlers convert numbers and prefixes, store other values
 * as text and refuse keys they do not know. Validate runs once at the end, because its rules need
 * the whole profile. The first error ends the reading, and no partial profile is returned.
 */
#include "internal/wgclient/text.h"

#include <charconv>
#include <set>
#include <string>
#include <vector>

namespace tarnvex::wgclient {
namespace {

using errors::Fail;
using errors::New;

// Lines longer than this are refused, as a line reader with a 64 KiB buffer
// would.
constexpr std::size_t kMaxLine = 65535;

constexpr std::string_view kSpace = " \t\r\n\v\f";

// Returns a view into the input, so the caller's text must outlive it. Blank input gives an empty
// view.
std::string_view Trim(std::string_view s) {
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Changes ASCII letters only, independent of the locale; other bytes pass through unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A decimal integer: an optional sign and digits, nothing else.
bool Integer(std::string_view s, std::int64_t& out) {
  // std::from_chars accepts a leading minus but not a plus, so a plus is removed first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Both tests are needed: "14OO" converts to 14 without an error but stops before the end, while
  // a number too large for 64 bits sets the error code.
  return ec == std::errc() && end == s.data() + s.size();
}

// Empty items are kept: "a,,b" gives three entries with an empty one in the middle. The entries
// are views into `s`.
std::vector<std::string_view> SplitList(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    auto comma = s.find(',');
    out.push_back(Trim(s.substr(0, comma)));
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

Error InvalidField(std::string_view key) { return errors::Errorf("invalid WireGuard field: {}", key); }

// Expects the key in lower case, as Parse supplies it. Text values are stored unchecked here and
// left to Validate.
Result<void> InterfaceField(Config& c, const std::string& key, std::string_view value) {
  if (key == "privatekey") {
    c.private_key = std::string(value);
  } else if (key == "address") {
    auto p = codec::IPPrefix::Parse(value);
    if (!p) return Fail(InvalidField(key));
    c.address = *p;
  } else if (key == "dns") {
    for (auto item : SplitList(value)) c.dns.emplace_back(item);
  } else if (key == "mtu") {
    if (!Integer(value, c.mtu)) return Fail(InvalidField(key));
  } else if (key == "listenport") {
    if (!Integer(value, c.listen_port)) return Fail(InvalidField(key));
  } else {
    return Fail(errors::Errorf("unsupported Interface directive: {}", key));
  }
  return {};
}

Result<void> PeerField(Peer& p, const std::string& key, std::string_view value) {
  if (key == "publickey") {
    p.public_key = std::string(value);
  } else if (key == "presharedkey") {
    p.preshared_key = std::string(value);
  } else if (key == "endpoint") {
    p.endpoint = std::string(value);
  } else if (key == "allowedips") {
    for (auto item : SplitList(value)) {
      auto prefix = codec::IPPrefix::Parse(item);
      if (!prefix) return Fail(InvalidField(key));
      p.allowed_ips.push_back(prefix->Masked());
    }
  } else if (key == "persistentkeepalive") {
    if (!Integer(value, p.keepalive)) return Fail(InvalidField(key));
  } else {
    return Fail(errors::Errorf("unsupported Peer directive: {}", key));
  }
  return {};
}

}  // namespace

Result<Config> Parse(std::string_view text) {
  if (text.empty() || text.size() > kMaxConfigText)
    return Fail(New("WireGuard configuration size is invalid"));
  Config c;
  c.mtu = kDefaultMTU;
  enum class Section { kNone, kInterface, kPeer } section = Section::kNone;
  bool seen_interface = false;
  std::set<std::string> keys;  // the keys of the open section

  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline consumes the remaining text, which ends the loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Measured before the comment is cut off, so a long comment counts as well.
    if (line.size() > kMaxLine) return Fail(New("WireGuard configuration line too long"));
    line = Trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;

    // Headers must match exactly. "[peer]" falls through to the field handling and is refused
    // there for lack of an equals sign.
    if (line == "[Interface]") {
      if (seen_interface || section != Section::kNone) return Fail(New("Interface must occur once before peers"));
      seen_interface = true;
      section = Section::kInterface;
      keys.clear();
      continue;
    }
    if (line == "[Peer]") {
      if (!seen_interface) return Fail(New("Interface must precede Peer"));
      c.peers.emplace_back();
      section = Section::kPeer;
      // Every peer starts with an empty key set; otherwise the second peer's PublicKey would count
      // as a duplicate.
      keys.clear();
      continue;
    }
    // Splits at the first equals sign only, so the "=" padding at the end of a base64 key stays in
    // the value.
    auto eq = line.find('=');
    if (eq == std::string_view::npos || section == Section::kNone)
      return Fail(New("invalid or duplicate WireGuard field"));
    std::string key = Lower(Trim(line.substr(0, eq)));
    std::string_view value = Trim(line.substr(eq + 1));
    if (value.empty() || !keys.insert(key).second) return Fail(New("invalid or duplicate WireGuard field"));
    if (section == Section::kInterface) {
      TV_CHECK(InterfaceField(c, key, value));
    } else {
      TV_CHECK(PeerField(c.peers.back(), key, value));
    }
  }
  // Also catches what no single line reveals: a text of comments alone reaches this point with an
  // empty profile.
  TV_CHECK(Validate(c));
  return c;
}

}  // namespace tarnvex::wgclient
