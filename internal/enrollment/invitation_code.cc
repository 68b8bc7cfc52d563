/*
 * Reads invitation text into an Invitation and writes the short code back out. ParseInvitationAt
 * bounds the length, then lets the first byte choose the reader: ParseSigned for text that opens
 * with a brace, ParseCode for the rest. ParseCode takes its query from CodeQuery, splits it into
 * fields and undoes the escaping that Invitation::Code applies. Whichever reader ran, CommonChecks
 * then judges the credentials, endpoint and certificate, so ParseCode may hand on values of the
 * wrong form. The first failing step ends the parse with its own message.
 */
#include "internal/enrollment/invitation_code.h"

#include <map>

#include "internal/codec/encoding.h"
#include "internal/securechannel/config.h"
#include "internal/profile/decode.h"
#include "internal/profile/network_access.h"
#include "internal/profile/runtime_config.h"

namespace tarnvex::vpn {

namespace {

using errors::Fail;
using errors::New;

std::unexpected<errors::Error> Refuse(const char* message) {
  return Fail(New(message));
}

constexpr char kUpperHex[] = "0123456789ABCDEF";

// Form encoding of one query component.
std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes of 0x80 and above; a negative char
  // would index before kUpperHex. A colon, 0x3A, gives 3 and 10 and so %3A.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    }
  }
  return out;
}

// Percent escapes and "+" decoded; a malformed escape fails.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must lie inside the text: with %3 at the very end, i + 2 equals the size and
      // the escape is refused, while %3A just fits.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = codec::HexDigitValue(s[i + 1]), lo = codec::HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string Base64URLEncode(std::span<const std::uint8_t> data) {
  std::string s = codec::Base64Encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

// URL-safe base64 without padding.
Result<std::vector<std::uint8_t>> Base64URLDecode(std::string_view text) {
  std::string s(text);
  for (std::size_t i = 0; i < s.size(); ++i) {
    char& c = s[i];
    // Tested before the mapping below, because afterwards a '+' made from '-' could not be told
    // from one in the input.
    if (c == '+' || c == '/' || c == '=') {
      return Fail(errors::Errorf("illegal base64 data at input byte {}", i));
    }
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // Four characters carry three bytes, so a remainder of 2 or 3 is completed with padding, but a
  // single leftover character holds only 6 bits and cannot form a byte.
  if (s.size() % 4 == 1) {
    return Fail(errors::Errorf("illegal base64 data at input byte {}", s.size() - 1));
  }
  while (s.size() % 4 != 0) s.push_back('=');
  return codec::Base64Decode(s);
}

bool ValidSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// The query of an invitation code, or a refusal for anything that is not a
// "solvenor://invite?" URL without path and fragment.
Result<std::string_view> CodeQuery(std::string_view text) {
  auto paste = [] { return Refuse("paste the complete administrator invitation"); };
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return paste();  // not a URL
  }
  if (text.find('#') != std::string_view::npos) return paste();
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return paste();
  std::string_view scheme = text.substr(0, colon);
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (!ValidSchemeChar(scheme[i], i == 0)) return paste();
  }
  if (!codec::EqualFold(scheme, "solvenor") || scheme.size() != 8) return paste();
  std::string_view rest = text.substr(colon + 1);
  std::string_view query;
  // Only the first question mark splits. Without one the query stays empty, which ParseCode
  // refuses for its field count. The returned view points into text, which must outlive it.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("//")) return paste();
  rest.remove_prefix(2);
  // The authority is the host alone: no user, no port, no path after it.
  if (rest != "invite") return paste();
  return query;
}

Result<void> CommonChecks(const Invitation& inv) {
  if (!identity::ValidHex(inv.id, 16) || !identity::ValidHex(inv.token, 32) ||
      !identity::ValidHex(inv.server_fingerprint, 32)) {
    return Refuse("invalid invitation credentials");
  }
  auto ep = ParseAddrPort(inv.address);
  if (!ep || ep->port < 1024 || !(IsGlobalUnicast(ep->addr) || IsLoopback(ep->addr))) {
    return Refuse("invalid invitation endpoint");
  }
  // Called for its error alone: the config is dropped, and a certificate it rejects ends the parse
  // with its message.
  TV_CHECK(securechannel::EnrollmentClientConfig(inv.certificate));
  return {};
}

Result<Invitation> ParseSigned(std::string_view text, const codec::Time& now) {
  Invitation inv;
  TV_CHECK(DecodeEnrollment(text, inv));
  // Expiry must lie strictly after now and may equal now plus the limit. Fingerprint and
  // certificate stand both at the top level and within server, and the copies must agree, since
  // Code() writes the top-level ones.
  if (inv.schema != kInvitationSchema ||
      inv.server_fingerprint != identity::BundleFingerprint(inv.server) ||
      inv.certificate != inv.server.certificate_der || !(inv.expires_at > now) ||
      inv.expires_at > now.Add(kMaxInvitationAhead)) {
    return Refuse("invalid or expired invitation");
  }
  if (inv.server.role != identity::kRoleAgent || inv.server.namespace_ != kIdentityNamespace ||
      !inv.server.Validate(now)) {
    return Refuse("invitation identity invalid");
  }
  // Checked with the bundle from the same record; a token altered without signing again fails
  // here.
  TV_CHECK(identity::VerifyRecord(inv, kInvitationDomain, inv.server));
  return inv;
}

Result<Invitation> ParseCode(std::string_view text) {
  std::string_view query = TV_TRY(CodeQuery(text));
  std::map<std::string, std::vector<std::string>> values;
  bool malformed = query.find(';') != std::string_view::npos;
  while (!query.empty() && !malformed) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    // Split before decoding, so that an escaped '&' or '=' stays part of its key or value.
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!key || !value) {
      malformed = true;
      break;
    }
    // Repeats are gathered, not overwritten, so that the loop below can see them.
    values[*key].push_back(std::move(*value));
  }
  // size() counts distinct keys: id given twice still makes five and is caught by the loop below.
  // Five distinct keys with all five names present leave no room for an unknown one.
  if (malformed || values.size() != 5) return Refuse("invalid invitation fields");
  for (const char* key : {"address", "id", "token", "fingerprint", "certificate"}) {
    auto it = values.find(key);
    if (it == values.end() || it->second.size() != 1) return Refuse("ambiguous invitation");
  }
  Invitation inv;
  inv.schema = std::string(kInvitationSchema);
  inv.id = values["id"][0];
  inv.token = values["token"][0];
  inv.address = values["address"][0];
  inv.server_fingerprint = values["fingerprint"][0];
  inv.certificate = TV_TRY(Base64URLDecode(values["certificate"][0]));
  return inv;
}

}  // namespace

std::string Invitation::Code() const {
  std::string out(kInvitationCodePrefix);
  out += "address=" + QueryEscape(address);
  out += "&certificate=" + QueryEscape(Base64URLEncode(certificate));
  out += "&fingerprint=" + QueryEscape(server_fingerprint);
  out += "&id=" + QueryEscape(id);
  out += "&token=" + QueryEscape(token);
  return out;
}

Result<Invitation> ParseInvitationAt(std::string_view text, const codec::Time& now) {
  if (text.size() > kMaxInvitationText) return Refuse("invitation exceeds limit");
  Invitation inv =
      TV_TRY(!text.empty() && text.front() == '{' ? ParseSigned(text, now) : ParseCode(text));
  TV_CHECK(CommonChecks(inv));
  return inv;
}

Result<Invitation> ParseInvitation(std::string_view text) {
  return ParseInvitationAt(text, codec::Time::Now());
}

}  // namespace tarnvex::vpn
