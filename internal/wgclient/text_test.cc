/*
 * Feeds whole configuration texts to Parse and checks either the resulting profile or the exact
 * error message. Two small builders supply a valid interface section and a valid peer section, and
 * most refusals add one bad line to them. The last test covers the step after line reading, where
 * a text with well-formed lines can still fail the profile rules.
 */
#include "internal/wgclient/text.h"

#include <gtest/gtest.h>

#include "internal/wgclient/testutil.h"

namespace tarnvex::wgclient {
namespace {

// Generated once per run and shared by the tests, so expectations refer to these variables and not
// to fixed key text.
const testing::KeyPair kSelf = testing::NewKeyPair();
const testing::KeyPair kPeerA = testing::NewKeyPair();
const testing::KeyPair kPeerB = testing::NewKeyPair();

// Ends inside the interface section, so `extra` lines, each with its own newline, belong to it
// until a peer section is appended.
std::string Interface(const std::string& extra = "") {
  return "[Interface]\nPrivateKey = " + kSelf.private_key + "\nAddress = 10.8.0.2/24\n" + extra;
}
std::string PeerA(const std::string& extra = "") {
  return "[Peer]\nPublicKey = " + kPeerA.public_key + "\nEndpoint = 192.0.2.1:51820\nAllowedIPs = 10.1.2.3/16\n" +
         extra;
}

// One text combines the tolerated variations: CRLF line ends, indentation, a lower-case key, a
// comment after a value, spaces around list commas and no newline at the end. A missing MTU line
// must give the default.
TEST(WireGuardText, ReadsAFullConfiguration) {
  const std::string text = "# office\r\n[Interface]\r\n  privatekey=" + kSelf.private_key +
                           "  # mine\r\nAddress = 10.8.0.2/24\nDNS = 10.8.0.1 , 10.8.0.53\nListenPort = 51000\n\n"
                           "[Peer]\nPublicKey = " + kPeerA.public_key +
                           "\nPresharedKey = " + kPeerB.private_key +
                           "\nEndpoint = 192.0.2.1:51820\nAllowedIPs = 10.1.2.3/16, 172.16.0.0/12\n"
                           "PersistentKeepalive = 25\n[Peer]\nPublicKey = " + kPeerB.public_key +
                           "\nEndpoint = vpn.example.test:51820\nAllowedIPs = 192.168.50.0/24";
  auto c = Parse(text);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->private_key, kSelf.private_key);
  EXPECT_EQ(c->address.String(), "10.8.0.2/24");  // kept unmasked
  EXPECT_EQ(c->mtu, kDefaultMTU);
  EXPECT_EQ(c->listen_port, 51000);
  EXPECT_EQ(c->dns, (std::vector<std::string>{"10.8.0.1", "10.8.0.53"}));
  ASSERT_EQ(c->peers.size(), 2u);
  // A private key stands in the preshared field because any base64 value of 32 bytes fits there.
  EXPECT_EQ(c->peers[0].preshared_key, kPeerB.private_key);
  EXPECT_EQ(c->peers[0].keepalive, 25);
  ASSERT_EQ(c->peers[0].allowed_ips.size(), 2u);
  EXPECT_EQ(c->peers[0].allowed_ips[0].String(), "10.1.0.0/16");  // masked
  // A host name stays as written; reading the text does not replace it with an address.
  EXPECT_EQ(c->peers[1].endpoint, "vpn.example.test:51820");
}

// The two size cases meet different limits: 65537 bytes exceed the limit for the whole text, while
// 65536 bytes pass that one and fail as a single line. Directive and value errors name the key in
// lower case, whatever the input used. The bad AllowedIPs case has neither public key nor
// endpoint, yet reports the prefix, since line errors come before the profile rules.
TEST(WireGuardText, Refusals) {
  const struct {
    std::string name, text, error;
  } cases[] = {
      {"empty", "", "WireGuard configuration size is invalid"},
      {"too long", std::string(65537, '#'), "WireGuard configuration size is invalid"},
      {"one line of 64 KiB", std::string(65536, '#'), "WireGuard configuration line too long"},
      {"duplicate key, any case", Interface("privatekey = " + kSelf.private_key + "\n") + PeerA(),
       "invalid or duplicate WireGuard field"},
      {"empty value", Interface("MTU =\n") + PeerA(), "invalid or duplicate WireGuard field"},
      {"no equals sign", Interface("MTU 1400\n") + PeerA(), "invalid or duplicate WireGuard field"},
      {"key before any section", "MTU = 1400\n" + Interface() + PeerA(), "invalid or duplicate WireGuard field"},
      {"lower-case peer header", Interface() + "[peer]\nPublicKey = " + kPeerA.public_key + "\n",
       "invalid or duplicate WireGuard field"},
      {"peer first", PeerA() + Interface(), "Interface must precede Peer"},
      {"interface twice", Interface() + "[Interface]\n" + PeerA(), "Interface must occur once before peers"},
      {"interface after peer", Interface() + PeerA() + "[Interface]\n", "Interface must occur once before peers"},
      {"table", Interface("Table = off\n") + PeerA(), "unsupported Interface directive: table"},
      {"postup", Interface("PostUp = rm -rf /\n") + PeerA(), "unsupported Interface directive: postup"},
      {"saveconfig", Interface("SaveConfig = true\n") + PeerA(), "unsupported Interface directive: saveconfig"},
      {"unknown peer key", Interface() + PeerA("Weight = 1\n"), "unsupported Peer directive: weight"},
      {"two addresses", "[Interface]\nPrivateKey = " + kSelf.private_key + "\nAddress = 10.8.0.2/24, 10.9.0.2/24\n" +
                            PeerA(),
       "invalid WireGuard field: address"},
      {"address without length", "[Interface]\nPrivateKey = " + kSelf.private_key + "\nAddress = 10.8.0.2\n" + PeerA(),
       "invalid WireGuard field: address"},
      {"mtu not a number", Interface("MTU = 14OO\n") + PeerA(), "invalid WireGuard field: mtu"},
      {"listen port overflow", Interface("ListenPort = 99999999999999999999\n") + PeerA(),
       "invalid WireGuard field: listenport"},
      {"bad allowed ip", Interface() + "[Peer]\nAllowedIPs = 10.0.0.0/8, nonsense\n",
       "invalid WireGuard field: allowedips"},
      {"keepalive not a number", Interface() + PeerA("PersistentKeepalive = soon\n"),
       "invalid WireGuard field: persistentkeepalive"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    // Must stop the test on an unexpected success, because the next line reads the error.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
  }
}

TEST(WireGuardText, ResultIsValidated) {
  // Parsing succeeds line by line; the profile rules then decide.
  EXPECT_FALSE(Parse("# only a comment\n"));
  auto r = Parse(Interface("MTU = 9000\n") + PeerA());
  ASSERT_FALSE(r);
  // The expected message is taken from Validate itself, run on the same profile with the MTU set
  // to 9000. The test therefore holds if the wording changes, and shows that Parse passes the
  // validation error on unaltered.
  EXPECT_EQ(r.error().Message(), Validate([] {
                                    // Dereferencing is fine only while the two builders alone form
                                    // a valid configuration.
                                    Config c = *Parse(Interface() + PeerA());
                                    c.mtu = 9000;
                                    return c;
                                  }())
                                     .error()
                                     .Message());
  // Each peer section counts its keys by itself.
  auto two = Parse(Interface() + PeerA() + "[Peer]\nPublicKey = " + kPeerB.public_key +
                   "\nEndpoint = 192.0.2.2:51820\nAllowedIPs = 10.50.0.0/16\n");
  ASSERT_TRUE(two) << two.error().Message();
  EXPECT_EQ(two->peers.size(), 2u);
}

}  // namespace
}  // namespace tarnvex::wgclient
