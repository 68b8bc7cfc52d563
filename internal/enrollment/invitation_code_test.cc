// Invitation codes and signed invitations: the canonical code, other spellings
// of it, and every refusal with its message.
#include "internal/enrollment/invitation_code.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/codec/encoding.h"
#include "internal/codec/record.h"
#include "internal/securechannel/config.h"
#include "internal/profile/testutil.h"

namespace tarnvex::vpn {
namespace {

using testing::Client;
using testing::Message;
using testing::OtherServer;
using testing::Server;

// 32 and 64 lower-case digits, the 16 and 32 bytes that CommonChecks demands of id and token.
constexpr char kID[] = "0123456789abcdef0123456789abcdef";
constexpr char kToken[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Leaves expires_at, server and proof at their defaults, just as ParseCode does, so a parsed code
// can be compared with this value as a whole.
Invitation Fields(std::string address = "203.0.113.7:4433") {
  Invitation inv;
  inv.schema = "solvenor.vpn-invitation/v1";
  inv.id = kID;
  inv.token = kToken;
  inv.address = std::move(address);
  inv.server_fingerprint = identity::BundleFingerprint(Server().bundle);
  inv.certificate = Server().bundle.certificate_der;
  return inv;
}

// Builds the unpadded URL-safe form separately from Code(), so that comparing the two tests the
// encoder instead of repeating it.
std::string CertB64() {
  std::string s = codec::Base64Encode(Server().bundle.certificate_der);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

// A code with the given query pairs, written as they are.
std::string CodeOf(const std::vector<std::string>& pairs,
                   std::string prefix = "solvenor://invite?") {
  std::string out = prefix;
  // Nothing is escaped here, so callers can write malformed pairs; an empty pair yields two
  // ampersands in a row.
  for (std::size_t i = 0; i < pairs.size(); ++i) out += (i ? "&" : "") + pairs[i];
  return out;
}

// The order is that of Code(), and the positions matter: Refusals replaces pairs by index, from 0
// for address to 4 for token.
std::vector<std::string> Pairs() {
  return {"address=203.0.113.7%3A4433", "certificate=" + CertB64(),
          "fingerprint=" + identity::BundleFingerprint(Server().bundle), std::string("id=") + kID,
          std::string("token=") + kToken};
}

TEST(InvitationCodeTest, CanonicalCodeRoundTrips) {
  const Invitation inv = Fields();
  const std::string code = inv.Code();
  EXPECT_EQ(code, CodeOf(Pairs()));
  EXPECT_TRUE(code.starts_with("solvenor://invite?address=203.0.113.7%3A4433&certificate="));
  EXPECT_TRUE(code.ends_with(kToken));
  auto back = ParseInvitation(code);
  ASSERT_TRUE(back) << Message(back);
  EXPECT_EQ(*back, inv);
  // A code carries no expiry, so the field must come back unset.
  EXPECT_TRUE(back->expires_at.IsZero());
  EXPECT_EQ(back->Code(), code);

  // An IPv6 address puts brackets and extra colons through the escaping: '[' becomes %5B and ']'
  // becomes %5D, and parsing must restore them.
  const Invitation v6 = Fields("[2001:db8::1]:4433");
  EXPECT_TRUE(v6.Code().starts_with("solvenor://invite?address=%5B2001%3Adb8%3A%3A1%5D%3A4433&"));
  auto v6_back = ParseInvitation(v6.Code());
  ASSERT_TRUE(v6_back) << Message(v6_back);
  EXPECT_EQ(*v6_back, v6);
}

TEST(InvitationCodeTest, OtherSpellingsGiveTheSameInvitation) {
  const std::string canonical = Fields().Code();
  std::string fp = identity::BundleFingerprint(Server().bundle);
  std::string escaped_fp;
  // Escapes even characters that need none, in lower-case hex: 'a' becomes %61. The parser has to
  // take both cases of digit, although QueryEscape writes capitals.
  for (char c : fp) escaped_fp += fmt::format("%{:02x}", static_cast<unsigned char>(c));
  const std::vector<std::string> spellings = {
      // Reordered, with empty pairs in between.
      CodeOf({std::string("token=") + kToken, std::string("id=") + kID, "", "fingerprint=" + fp,
              "certificate=" + CertB64(), "address=203.0.113.7%3A4433"}),
      // Escaped differently: a raw colon, lower-case escapes, every byte escaped.
      CodeOf({"address=203.0.113.7:4433", "certificate=" + CertB64(), "fingerprint=" + escaped_fp,
              std::string("%69d=") + kID, std::string("token=") + kToken}),
      // The scheme in capitals.
      CodeOf(Pairs(), "SOLVENOR://invite?"),
      CodeOf(Pairs(), "Solvenor://invite?") + "&",
  };
  for (const auto& s : spellings) {
    auto inv = ParseInvitation(s);
    ASSERT_TRUE(inv) << Message(inv) << "\n" << s;
    EXPECT_EQ(*inv, Fields()) << s;
    // Writing the parsed value again must drop the odd spelling: order, escapes and empty pairs
    // are not remembered.
    EXPECT_EQ(inv->Code(), canonical);
  }
}

TEST(InvitationCodeTest, Refusals) {
  const std::string paste = "paste the complete administrator invitation";
  const std::string fields = "invalid invitation fields";
  const std::string ambiguous = "ambiguous invitation";
  const std::string credentials = "invalid invitation credentials";
  const std::string endpoint = "invalid invitation endpoint";
  // Swaps one pair of a valid code, so that a refusal can be traced to that pair.
  auto with = [](std::size_t index, std::string pair) {
    auto p = Pairs();
    p[index] = std::move(pair);
    return CodeOf(p);
  };
  auto address = [&](std::string a) { return with(0, "address=" + a); };
  // Adds a pair to a complete code: a new key makes six distinct keys, while a repeated one leaves
  // the count at five and gets the other message.
  auto plus = [](std::string pair) {
    auto p = Pairs();
    p.push_back(std::move(pair));
    return CodeOf(p);
  };
  std::string padded = CodeOf(Pairs());
  // Trailing ampersands are empty pairs, which the parser skips, so the code stays valid while
  // growing to exactly 49152 bytes. One more byte must then fail on length alone. The unpadded
  // code has to be shorter than the limit, or the subtraction would wrap.
  std::string at_limit = padded + std::string(49152 - padded.size(), '&');
  Client();  // the admin's certificate below
  struct Case {
    std::string name, text, want;
  };
  // Expected messages follow the order of the checks. A bare "token" still counts as a fifth key
  // with an empty value, so it gets past the field checks and fails as a credential; "toke=1" also
  // makes five keys but leaves token missing, hence ambiguous. In "ab%2Bc" the escape decodes to
  // '+' at index 2, the byte named in the error, and the added %3D decodes to '=' just past the
  // encoded certificate, so the index is that text's length.
  std::vector<Case> cases = {
      {"exactly at the limit", at_limit, "ok"},
      {"over the limit", at_limit + "&", "invitation exceeds limit"},
      {"empty", "", paste},
      {"space before a brace", " {}", paste},
      {"no scheme", CodeOf(Pairs(), "//invite?"), paste},
      {"other scheme", CodeOf(Pairs(), "https://invite?"), paste},
      {"opaque", CodeOf(Pairs(), "solvenor:invite?"), paste},
      {"host in capitals", CodeOf(Pairs(), "solvenor://INVITE?"), paste},
      {"other host", CodeOf(Pairs(), "solvenor://join?"), paste},
      {"host with port", CodeOf(Pairs(), "solvenor://invite:443?"), paste},
      {"path", CodeOf(Pairs(), "solvenor://invite/?"), paste},
      {"fragment", CodeOf(Pairs()) + "#top", paste},
      {"control byte", CodeOf(Pairs()) + "\n", paste},
      {"no query", "solvenor://invite", fields},
      {"bad escape", with(0, "address=203.0.113.7%3"), fields},
      {"bad escape in a key", with(0, "addr%zzess=203.0.113.7%3A4433"), fields},
      {"semicolon", with(3, std::string("id=") + kID + ";x"), fields},
      {"four keys",
       [] {
         // Dropping the token leaves four distinct keys, which the count refuses before any name
         // is looked up.
         auto p = Pairs();
         p.pop_back();
         return CodeOf(p);
       }(),
       fields},
      {"six keys", plus("extra=1"), fields},
      {"id twice", plus(std::string("id=") + kID), ambiguous},
      {"unknown fifth key", with(4, "toke=1"), ambiguous},
      {"key without value", with(4, "token"), credentials},
      {"upper-case id", with(3, "id=0123456789ABCDEF0123456789ABCDEF"), credentials},
      {"short token", with(4, "token=0011"), credentials},
      {"upper-case fingerprint", with(2, "fingerprint=" + std::string(64, 'A')), credentials},
      {"loopback at 1024", address("127.0.0.1%3A1024"), "ok"},
      {"private", address("10.1.2.3%3A4433"), "ok"},
      {"v6 loopback", address("%5B%3A%3A1%5D%3A4433"), "ok"},
      {"loopback at 1023", address("127.0.0.1%3A1023"), endpoint},
      {"unspecified", address("0.0.0.0%3A4433"), endpoint},
      {"link-local", address("169.254.1.1%3A4433"), endpoint},
      {"multicast", address("224.0.0.1%3A4433"), endpoint},
      {"broadcast", address("255.255.255.255%3A4433"), endpoint},
      {"host name", address("vpn.example.com%3A4433"), endpoint},
      {"no port", address("203.0.113.7"), endpoint},
      {"padded certificate", with(1, "certificate=" + CertB64() + "%3D"),
       "illegal base64 data at input byte " + std::to_string(CertB64().size())},
      {"standard alphabet", with(1, "certificate=ab%2Bc"), "illegal base64 data at input byte 2"},
      {"not a certificate", with(1, "certificate=AAEC"),
       Message(securechannel::EnrollmentClientConfig(std::vector<std::uint8_t>{0, 1, 2}))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Message(ParseInvitation(c.text)), c.want) << c.name;
  }
}

// A signed invitation of Server(), expiring at `expires`.
Invitation SignedInvitation(const codec::Time& expires,
                            std::function<void(Invitation&)> change = nullptr,
                            const identity::GeneratedIdentity& by = Server()) {
  Invitation inv = Fields();
  inv.expires_at = expires;
  inv.server = Server().bundle;
  // The change is made before signing, so the proof covers it and the case reaches the rule it is
  // meant for instead of failing in VerifyRecord.
  if (change) change(inv);
  EXPECT_EQ(Message(identity::SignRecord(inv, kInvitationDomain, by.bundle, by.secrets)), "ok");
  return inv;
}

TEST(SignedInvitationTest, Rules) {
  // Read once and passed to each parse, so the expiry limits can be tested to the nanosecond
  // without the clock moving in between.
  const codec::Time now = codec::Time::Now();
  const codec::Time latest = now.Add(std::chrono::seconds(604860));
  const codec::Time day = now.Add(std::chrono::hours(24));
  auto json = [](const Invitation& inv) { return *codec::EncodeJSON(inv); };
  const std::string expired = "invalid or expired invitation";
  const std::string identity_invalid = "invitation identity invalid";
  const Invitation valid = SignedInvitation(day);
  Invitation tampered = valid;
  // The token starts with '0', and 'f' is a valid digit too, so the format still holds and only
  // the proof no longer matches.
  tampered.token[0] = 'f';
  std::string proof_error =
      Message(identity::VerifyRecord(tampered, kInvitationDomain, tampered.server));
  // The expected text is taken from VerifyRecord itself; without this check, a verification that
  // wrongly succeeded would turn the tampered case into one expecting success.
  ASSERT_NE(proof_error, "ok");
  // Replaces the bundle together with both top-level copies, so the agreement checks pass and the
  // refusal comes from the identity check that follows them.
  auto as_admin = [](Invitation& inv) {
    inv.server = Client().bundle;
    inv.server_fingerprint = identity::BundleFingerprint(Client().bundle);
    inv.certificate = Client().bundle.certificate_der;
  };
  std::string undeclared = json(valid);
  // Position 1 is just after the opening brace, so the text remains well-formed JSON with one
  // member that Fields() does not declare.
  undeclared.insert(1, R"("extra":1,)");

  struct Case {
    std::string name, text, want;
  };
  // The short id is signed as it stands, so its message shows that CommonChecks also runs on
  // signed invitations, after the proof has been accepted. The same holds for the low port.
  std::vector<Case> cases = {
      {"valid", json(valid), "ok"},
      {"latest expiry", json(SignedInvitation(latest)), "ok"},
      {"past latest expiry", json(SignedInvitation(latest.Add(std::chrono::nanoseconds(1)))),
       expired},
      {"expires now", json(SignedInvitation(now)), expired},
      {"schema",
       json(SignedInvitation(day, [](auto& i) { i.schema = "solvenor.vpn-invitation/v2"; })),
       expired},
      {"fingerprint of another",
       json(SignedInvitation(day,
                             [](auto& i) {
                               i.server_fingerprint =
                                   identity::BundleFingerprint(OtherServer().bundle);
                             })),
       expired},
      {"certificate of another",
       json(SignedInvitation(
           day, [](auto& i) { i.certificate = OtherServer().bundle.certificate_der; })),
       expired},
      {"admin identity", json(SignedInvitation(day, as_admin, Client())), identity_invalid},
      {"tampered token", json(tampered), proof_error},
      {"signed by another", json(SignedInvitation(day, nullptr, OtherServer())), ""},
      {"undeclared member", undeclared, ""},
      {"bad id after the proof", json(SignedInvitation(day, [](auto& i) { i.id = "0123"; })),
       "invalid invitation credentials"},
      {"loopback endpoint",
       json(SignedInvitation(day, [](auto& i) { i.address = "127.0.0.1:4433"; })), "ok"},
      {"low port", json(SignedInvitation(day, [](auto& i) { i.address = "203.0.113.7:443"; })),
       "invalid invitation endpoint"},
  };
  for (const auto& c : cases) {
    auto got = ParseInvitationAt(c.text, now);
    // An empty want accepts any refusal except the expired one, for cases whose exact message is
    // not fixed here; ruling that one out shows the text was not turned away by the first group of
    // checks in ParseSigned.
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.name;
      EXPECT_NE(Message(got), expired) << c.name;
    } else {
      EXPECT_EQ(Message(got), c.want) << c.name;
    }
  }

  // The code of a signed invitation is that of its five fields.
  auto read = ParseInvitationAt(json(valid), now);
  ASSERT_TRUE(read) << Message(read);
  // Compares every field, so expiry, server bundle and proof must survive the trip through JSON as
  // well.
  EXPECT_EQ(*read, valid);
  EXPECT_EQ(read->Code(), Fields().Code());
}

}  // namespace
}  // namespace tarnvex::vpn
