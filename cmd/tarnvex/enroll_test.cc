// The enrollment words: usage errors and refusals, an offer issued from a
// client's request (checked by the engine's parser and by an independent
// signature check), joining an invitation over the real channel, and the
// network allocation words.
#include "cmd/tarnvex/enroll.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stop_token>
#include <thread>

#include "cmd/tarnvex/testing.h"
#include "internal/codec/json.h"
#include "internal/codec/record.h"
#include "internal/enrollment/connection_offer.h"
#include "internal/enrollment/invitation_fixture.h"
#include "internal/profile/runtime_config.h"
#include "internal/profile/testutil.h"

namespace tarnvex::cmd {
namespace {

namespace fs = std::filesystem;
using testing::Exit;
using testing::In;
using testing::Program;
using testing::Slurp;
using vpn::testing::Client;
using vpn::testing::Message;
using vpn::testing::OtherServer;
using vpn::testing::Server;

// Written out again because the constants in enroll.cc have internal linkage. A changed message
// there must be changed here as well.
constexpr char kAdminUnix[] = "invitation admin requires Unix";
constexpr char kApproval[] =
    "approval activates the server network profile; run this single command as the server "
    "administrator";
constexpr char kJoinPaths[] = "join requires a nonroot owner and absolute state-dir/out";
constexpr char kIssuePaths[] = "absolute state-dir/out and non-root run-uid/run-gid are required";

// Every failure: status 1, nothing on standard output, "tarnvex: <message>"
// as the last line of standard error.
void ExpectFailure(const Exit& e, const std::string& message, const std::string& what = "") {
  EXPECT_EQ(e.status, 1) << what;
  EXPECT_EQ(e.out, "") << what;
  // Compares just the end of standard error, because a flag error prints the message and the usage
  // of its flag set before this last line.
  const std::string want = "tarnvex: " + message + "\n";
  EXPECT_TRUE(e.err.ends_with(want)) << what << "\nwant: " << want << "got:  " << e.err;
}

// Uses lstat, so a link would report its own mode and not that of its target. The mask keeps the
// permission bits with set-user-ID, set-group-ID and sticky, and drops the file type, so results
// compare directly with 0700 or 0600.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Replaces any earlier content. The stream is a temporary that closes at the end of the statement,
// so the data can be read by the next command.
void Write(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary)
      .write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A temporary folder with a server identity in "server" and a client
// identity in "client", and the client's request in "request.json".
class EnrollWords : public vpn::testing::InvitationFixture {
 protected:
  // The fixture's SetUp has to run first, since base_ and request_ come from it.
  void SetUp() override {
    InvitationFixture::SetUp();
    request_file_ = base_ + "/request.json";
    Write(request_file_, *codec::EncodeJSON(request_));
  }
  std::string ClientFingerprint() const { return identity::BundleFingerprint(Client().bundle); }
  std::string ServerFingerprint() const { return identity::BundleFingerprint(Server().bundle); }
  // A complete, valid command line in which just the output directory and the fingerprint vary. An
  // empty fingerprint stands for the client's real one. The address, the IPs and the IDs reappear
  // in the checks of the issued files, so they must be changed together.
  std::vector<std::string> Issue(const std::string& out, std::string fingerprint = "") {
    return {"issue-connection",
            "--state-dir",
            server_dir_,
            "--request",
            request_file_,
            "--client-fingerprint",
            fingerprint.empty() ? ClientFingerprint() : fingerprint,
            "--address",
            "203.0.113.10:51820",
            "--server-ip",
            "172.16.0.1",
            "--client-ip",
            "10.9.0.2",
            "--out",
            out,
            "--run-uid",
            "61001",
            "--run-gid",
            "61001"};
  }

  std::string request_file_;
};

// Each case gets past the checks before the one it names, so together they pin the order of the
// checks too. The service UID shows the range: 4294967295 is accepted and goes on to the
// platform's refusal, 4294967296 parses but is out of range, and -1 already fails in the flag
// parser.
TEST_F(EnrollWords, UsageErrorsAndRefusals) {
  // All cases that need an absolute output path share o. The last line of the test can then show
  // with one check that none of them created it.
  const std::string s = server_dir_, o = base_ + "/out";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"invite"}, "usage: solvenor invite serve|new|list|approve|reject"},
      {{"invite", "join", "--out", o, "extra"}, "unexpected invitation arguments"},
      {{"invite", "new", "--nope"}, "flag provided but not defined: -nope"},
      {{"invite", "new"}, "a fixed local --socket is required"},
      {{"invite", "new", "--socket", "/run/x"}, "specify the expected non-root --service-uid"},
      {{"invite", "list", "--socket", "/run/x", "--service-uid", "4294967296"},
       "specify the expected non-root --service-uid"},
      {{"invite", "list", "--socket", "/run/x", "--service-uid", "-1"},
       "invalid value \"-1\" for flag -service-uid: parse error"},
      {{"invite", "new", "--socket", "/run/x", "--service-uid", "4294967295"}, kAdminUnix},
      {{"invite", "revoke", "--socket", "/run/x", "--service-uid", "1000"}, kAdminUnix},
      {{"invite", "approve", "--socket", "/run/x", "--service-uid", "1000", "--id", "x"},
       kApproval},
      {{"invite", "approve", "--socket", "/run/x", "--service-uid", "1000", "--network-policy",
        "/nonexistent/p"},
       "open /nonexistent/p: no such file or directory"},
      {{"invite", "serve"}, "a fixed local --socket is required"},
      {{"invite", "join", "--state-dir", s, "--out", "relative/out"}, kJoinPaths},
      {{"invite", "join", "--state-dir", "client", "--out", o}, kJoinPaths},
      {{"invite", "join", "--out", o}, kJoinPaths},
      {{"network"},
       "usage: solvenor network issue-access --state-dir DIR --client-bundle FILE "
       "--client-fingerprint PIN --policy FILE --out FILE"},
      {{"network", "check"},
       "usage: solvenor network issue-access --state-dir DIR --client-bundle FILE "
       "--client-fingerprint PIN --policy FILE --out FILE"},
      {{"network", "stage-update", "--installed", "/a", "--signed-access", "/b", "--out", "/c"},
       "stage-update requires root and distinct absolute installed, signed-access and output "
       "paths"},
      {{"network", "stage-update", "--bogus"}, "flag provided but not defined: -bogus"},
      {{"network", "verify-access", "--path", "/nonexistent/g", "x"},
       "unexpected policy verification arguments"},
      {{"network", "verify-access", "--path", "/nonexistent/g"},
       "open /nonexistent/g: no such file or directory"},
      {{"network", "issue-access", "--state-dir", s, "--out", "rel"},
       "absolute state-dir and out required"},
      {{"network", "issue-access", "--state-dir", s, "--out", o, "x"},
       "absolute state-dir and out required"},
      {{"network", "issue-access", "--state-dir", s, "--out", o, "--client-bundle",
        "/nonexistent/b"},
       "open /nonexistent/b: no such file or directory"},
      {{"issue-connection"}, kIssuePaths},
      {{"issue-connection", "--state-dir", s, "--out", o, "--run-uid", "0", "--run-gid", "1"},
       kIssuePaths},
      {{"issue-connection", "--state-dir", s, "--out", o, "--run-uid", "1", "--run-gid",
        "4294967296"},
       kIssuePaths},
      {{"issue-connection", "--state-dir", s, "--out", "out", "--run-uid", "1", "--run-gid", "1"},
       kIssuePaths},
      {{"issue-connection", "--state-dir", s, "--out", o, "--run-uid", "1", "--run-gid", "1", "x"},
       kIssuePaths},
      {{"issue-connection", "--run-uid", "-5"},
       "invalid value \"-5\" for flag -run-uid: parse error"},
      {{"issue-connection", "--state-dir", s, "--out", o, "--run-uid", "1", "--run-gid", "1",
        "--request", "/nonexistent/r"},
       "open /nonexistent/r: no such file or directory"},
  };
  for (const auto& c : cases) {
    std::string what;
    // Joins the arguments into a label, so a failure names the command line that caused it.
    for (const auto& a : c.args) what += a + " ";
    ExpectFailure(In(c.args), c.message, what);
  }
  EXPECT_FALSE(fs::exists(o));
}

// A flag error appears twice on standard error: first from the flag set, followed by its usage,
// and again as the program's closing line. The start and the end of the text are therefore checked
// separately.
TEST_F(EnrollWords, FlagErrorsListTheirFlagSet) {
  Exit e = In({"invite", "join", "--hours", "x"});
  ExpectFailure(e, "invalid value \"x\" for flag -hours: parse error");
  EXPECT_TRUE(e.err.starts_with(
      "invalid value \"x\" for flag -hours: parse error\nUsage of invite join:\n"))
      << e.err;
  // These two flags aren't on the command line, which shows that the usage lists the whole flag
  // set with its defaults.
  EXPECT_NE(e.err.find("  -network-policy string\n"), std::string::npos);
  EXPECT_NE(e.err.find("invitation lifetime, 1..168 hours (default 24)"), std::string::npos);
  Exit n = In({"network", "verify-access", "--nope"});
  EXPECT_TRUE(
      n.err.starts_with("flag provided but not defined: -nope\nUsage of network verify-access:\n"));
}

// With a valid policy, approve and list come to their own refusals. With one that holds nothing
// but a schema, approve has to fail earlier, in the policy parser.
TEST_F(EnrollWords, AdministrationChecksItsPolicyFirst) {
  const std::string policy = base_ + "/policy.json";
  Write(policy, *codec::EncodeJSON(vpn::testing::Spec()));
  // Holds everything both words need before the policy is read; without --socket or --service-uid
  // they would stop at those checks.
  const std::vector<std::string> base = {"--socket", "/run/x",           "--service-uid",
                                         "1000",     "--network-policy", policy};
  std::vector<std::string> approve = {"invite", "approve"}, list = {"invite", "list"};
  approve.insert(approve.end(), base.begin(), base.end());
  list.insert(list.end(), base.begin(), base.end());
  ExpectFailure(In(approve), kApproval);
  ExpectFailure(In(list), kAdminUnix);
  Write(policy, "{\"schema\":\"solvenor.network-policy/v1\"}");
  Exit bad = In(approve);
  EXPECT_EQ(bad.status, 1);
  // Checks just that the approval message is absent, so the wording of the policy parser can
  // change without breaking this test.
  EXPECT_EQ(bad.err.find(kApproval), std::string::npos) << bad.err;
}

TEST_F(EnrollWords, ServeOpensTheServiceThenRefuses) {
  // The client's identity can't open the service, so this failure comes before any thread is
  // started.
  ExpectFailure(In({"invite", "serve", "--socket", "/run/x", "--state-dir", client_dir_}),
                "VPN endpoint identity has the wrong namespace or role");
  // Here the service opens and listens on a free loopback port. It runs until it is stopped, so
  // the refusal of the administration task is the first result and the one returned. The test
  // ending at all shows that the service was stopped and joined.
  for (const char* word : {"serve", "serve-control", "serve-policy"})
    ExpectFailure(In({"invite", word, "--socket", "/run/x", "--state-dir", server_dir_, "--listen",
                      "127.0.0.1:0"}),
                  kAdminUnix, word);
}

// Follows one issued connection from the printed record to the three files, then repeats the
// command to show that nothing is overwritten.
TEST_F(EnrollWords, IssueConnectionWritesASignedOffer) {
  const std::string out = base_ + "/issued";
  Exit e = Program(Issue(out));
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_EQ(e.err, "");
  // Compares the whole line, which pins the key order, the text and the closing line break for
  // programs that read it.
  EXPECT_EQ(e.out,
            "{\"installed\":false,\"next\":\"Install server runtime with the existing privileged "
            "installer; send "
            "connection.solvenor.json to this client. Confirm server fingerprint "
            "separately.\",\"offer\":\"" +
                out +
                "/connection.solvenor.json\",\"peer_limit\":1,\"schema\":\"solvenor.vpn-offer-"
                "result/v1\","
                "\"server_fingerprint\":\"" +
                ServerFingerprint() + "\",\"server_runtime\":\"" + out + "/runtime.json\"}\n");
  // The directory and the files are both private, so neither relies on the other for its
  // protection.
  EXPECT_EQ(Mode(out), 0700u);
  for (const char* name : {"connection.solvenor.json", "runtime.json", "peer.cbor"})
    EXPECT_EQ(Mode(out + "/" + name), 0600u) << name;

  // The engine's own reader accepts the offer for this request and server.
  const std::string text = Slurp(out + "/connection.solvenor.json");
  // Shows the two-space indentation and that the schema is the first member of the file.
  EXPECT_TRUE(text.starts_with("{\n  \"schema\": \"solvenor.vpn-offer/v1\",\n"))
      << text.substr(0, 80);
  // Parsing takes the pinned server fingerprint and the original request, so success means more
  // than valid JSON: the offer belongs to this server and answers this request.
  auto offer = vpn::ParseConnectionOffer(text, ServerFingerprint(), request_);
  ASSERT_TRUE(offer) << Message(offer);
  EXPECT_EQ(offer->address, "203.0.113.10:51820");
  EXPECT_EQ(offer->client_ip, "10.9.0.2");
  EXPECT_EQ(offer->server_ip, "172.16.0.1");
  // An offer from issue-connection carries no network allocation.
  EXPECT_FALSE(offer->network_access);

  vpn::RuntimeConfig runtime;
  ASSERT_EQ(Message(codec::DecodeJSON(Slurp(out + "/runtime.json"), runtime)), "ok");
  EXPECT_EQ(runtime.mode, "server");
  EXPECT_EQ(runtime.state_dir, server_dir_);
  // The runtime names the peer file by its full path in the output directory, which is where the
  // command wrote it.
  EXPECT_EQ(runtime.peer_bundle, out + "/peer.cbor");
  EXPECT_EQ(runtime.run_uid, 61001u);
  // The server listens on all interfaces: the port 51820 comes from --address, while its public IP
  // is replaced by 0.0.0.0.
  EXPECT_EQ(runtime.address, "0.0.0.0:51820");
  EXPECT_EQ(runtime.local_identity, ServerFingerprint());
  // The peer file holds the client's bundle from the request in its binary encoding, so the bytes
  // can be compared directly with a fresh encoding.
  const auto peer = *identity::EncodeBundle(Client().bundle);
  EXPECT_EQ(Slurp(out + "/peer.cbor"), std::string(peer.begin(), peer.end()));

  // An existing output folder stops a second run before anything is written.
  const std::string before = Slurp(out + "/connection.solvenor.json");
  ExpectFailure(Program(Issue(out)), "mkdir " + out + ": file exists");
  EXPECT_EQ(Slurp(out + "/connection.solvenor.json"), before);
  // Still the three files of the first run, so the refused one left no extra or temporary file
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 3);
}

// Two refusals that come before the output directory is made: a fingerprint that doesn't belong to
// the request, and a state directory that holds a client identity where a server's is needed.
TEST_F(EnrollWords, IssueConnectionRefusesAnUnconfirmedRequest) {
  const std::string out = base_ + "/issued";
  std::string wrong = ClientFingerprint();
  // Always changes the first character: an 'a' becomes 'b' and anything else becomes 'a'. The
  // length and the alphabet stay valid, so the mismatch alone causes the refusal.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  ExpectFailure(In(Issue(out, wrong)),
                "client request or independently confirmed fingerprint is invalid");
  ExpectFailure(In({"issue-connection", "--state-dir", client_dir_, "--request", request_file_,
                    "--client-fingerprint", ClientFingerprint(), "--address", "203.0.113.10:51820",
                    "--server-ip", "172.16.0.1", "--client-ip", "10.9.0.2", "--out", out,
                    "--run-uid", "1", "--run-gid", "1"}),
                "VPN endpoint identity has the wrong namespace or role");
  EXPECT_FALSE(fs::exists(out));
}

// Both signatures of the written offer, checked by Python's `cryptography`
// from the file's bytes.
TEST_F(EnrollWords, OfferSignaturesVerifyIndependently) {
  // Tries the imports first and skips the test when they fail, so a machine without the package
  // reports a skip and not a broken signature.
  if (std::system(
          "python3 -c 'from cryptography.hazmat.primitives.asymmetric import mldsa, ed25519' "
          ">/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3 with the cryptography package (ML-DSA support) is not installed";
  const std::string out = base_ + "/issued";
  ASSERT_EQ(In(Issue(out)).status, 0);
  const std::string script = std::string(TV_TESTDATA_DIR) + "/tarnvex/offer_signatures.py";
  const std::string offer = out + "/connection.solvenor.json";
  // The domain is passed in because it is part of what is signed; this offer uses the first
  // version's.
  Exit ok = testing::Spawn("python3", {script, offer, std::string(vpn::kOfferDomainV1)});
  EXPECT_EQ(ok.out, "ok\n") << ok.err;
  EXPECT_EQ(ok.status, 0);
  // The checker itself refuses the wrong domain and a changed member.
  EXPECT_NE(testing::Spawn("python3", {script, offer, std::string(vpn::kOfferDomainV2)}).status, 0);
  std::string text = Slurp(offer);
  // The replacement has the same eight characters in length and leaves the JSON well formed, so
  // the signature check is what has to notice it.
  text.replace(text.find("10.9.0.2"), 8, "10.9.0.3");
  Write(offer, text);
  EXPECT_NE(testing::Spawn("python3", {script, offer, std::string(vpn::kOfferDomainV1)}).status, 0);
}

// ---- invite join --------------------------------------------------------------

// The invitation service of the fixture's server, serving on loopback until
// the object goes.
class ServingInvitations {
 public:
  // Listens before starting the thread, so Address() is valid and clients can connect as soon as
  // the constructor returns. Port 0 lets the system pick a free port, which keeps parallel tests
  // apart.
  explicit ServingInvitations(std::unique_ptr<vpn::InvitationService> s) : service_(std::move(s)) {
    auto l = service_->Listen("127.0.0.1:0");
    EXPECT_TRUE(l) << Message(l);
    listener_ = std::move(*l);
    // The thread uses members through this, so it starts after they are set, and the object must
    // stay where it is while it serves. Serving that ends in an error fails the test.
    thread_ = std::thread([this] {
      EXPECT_EQ(Message(service_->ServeOn(quic::Context{stop_.get_token()}, *listener_)), "ok");
    });
  }
  // Stops before joining, since the thread serves until its token is stopped. The join has to
  // happen here, because destroying a running std::thread ends the process and the service and
  // listener are destroyed after this body.
  ~ServingInvitations() {
    stop_.request_stop();
    thread_.join();
  }
  std::string Address() const { return listener_->Address(); }
  vpn::InvitationService& service() { return *service_; }

 private:
  std::unique_ptr<vpn::InvitationService> service_;
  std::unique_ptr<quic::Listener> listener_;
  std::stop_source stop_;
  std::thread thread_;
};

// Adds the paths of a joining client to the server and identities of EnrollWords.
class InviteJoin : public EnrollWords {
 protected:
  void SetUp() override {
    EnrollWords::SetUp();
    // Both directories lie under "joiner", which SetUp doesn't create. The joining command has to
    // make them itself.
    join_state_ = base_ + "/joiner/state";
    join_out_ = base_ + "/joiner/out";
    code_file_ = base_ + "/code.txt";
  }
  // The same command line for each call. Tests change what the code file holds or what is on disk,
  // not the arguments.
  std::vector<std::string> Join() const {
    return {"invite",      "join",      "--code-file", code_file_,
            "--state-dir", join_state_, "--out",       join_out_};
  }
  // Nothing of the joiner exists yet.
  void ExpectNothingMade(const std::string& what) {
    // Looking at the common parent covers the state directory and the output directory at once.
    EXPECT_FALSE(fs::exists(base_ + "/joiner")) << what;
  }

  std::string join_state_, join_out_, code_file_;
};

// No server runs here, and each refusal has to come from the code file or the paths alone, before
// an identity or a directory is made.
TEST_F(InviteJoin, OfflineRefusalsCreateNothing) {
  vpn::Invitation expired =
      MakeInvitation("127.0.0.1:4433", codec::Time::Now().Add(std::chrono::hours(-1)));
  // Signs the invitation with the server's keys after the past expiry is set, so it is refused for
  // its age and not for a broken signature.
  ASSERT_TRUE(
      identity::SignRecord(expired, vpn::kInvitationDomain, Server().bundle, Server().secrets));
  vpn::Invitation low_port = MakeInvitation("127.0.0.1:80");
  // An empty message means that just the status, the empty output and the untouched disk are
  // checked. The last case is one character over the limit; the bounded read passes that extra
  // character on, so the parser can refuse the text instead of seeing a shortened one.
  struct Case {
    std::string code;
    std::string message;
  } cases[] = {
      {"solvenor://invite?address=127.0.0.1%3A4433&id=1", "invalid invitation fields"},
      {"solvenor://elsewhere?x=1", ""},
      {"", ""},
      {*codec::EncodeJSON(expired), "invalid or expired invitation"},
      {low_port.Code(), "invalid invitation endpoint"},
      {std::string(vpn::kMaxInvitationText + 1, 'a'), "invitation exceeds limit"},
  };
  for (const auto& c : cases) {
    Write(code_file_, c.code);
    Exit e = In(Join());
    EXPECT_EQ(e.status, 1) << c.code.substr(0, 60);
    EXPECT_EQ(e.out, "");
    if (!c.message.empty()) ExpectFailure(e, c.message, c.code.substr(0, 60));
    ExpectNothingMade(c.code.substr(0, 60));
  }
  // A missing code file is reported by name, and still nothing has been created.
  ExpectFailure(In({"invite", "join", "--code-file", base_ + "/missing", "--state-dir", join_state_,
                    "--out", join_out_}),
                "open " + base_ + "/missing: no such file or directory");
  // The code file still holds the oversized text of the last case. Getting the path message shows
  // that the paths are checked before the code is read.
  ExpectFailure(In({"invite", "join", "--code-file", code_file_, "--state-dir", join_state_,
                    "--out", "joiner"}),
                kJoinPaths);
  ExpectNothingMade("paths");
}

// Runs the same command twice against a live server, with the approval in between. The request
// file and the identity kept by the first run are what connect the two.
TEST_F(InviteJoin, PendingThenApprovedOverTheChannel) {
  ServingInvitations server(Open(false));
  vpn::Invitation invitation = MakeInvitation(server.Address());
  // Puts the invitation straight into the server's store as issued, with no request or offer yet,
  // so the server knows it when the client claims it.
  WriteRecord(server.service(),
              vpn::InvitationRecord{invitation, "issued", {}, {}, codec::Time::Now()});
  // Surrounds the code with three characters before and two after it, which the command has to
  // trim before parsing.
  Write(code_file_, "  \n" + invitation.Code() + "\r\n");

  // First run: a new identity and request, the claim left pending.
  Exit pending = Program(Join());
  ASSERT_EQ(pending.status, 0) << pending.err;
  // The identity didn't exist before the run, so reading it shows that the command created it in
  // the state directory.
  auto local = vpn::PublicLocalBundle(join_state_);
  ASSERT_TRUE(local) << Message(local);
  const std::string fingerprint = identity::BundleFingerprint(*local);
  EXPECT_EQ(pending.out,
            "{\"client_fingerprint\":\"" + fingerprint +
                "\",\"configuration_received\":false,\"id\":\"" + invitation.id +
                "\",\"schema\":\"solvenor.invitation-join/v1\",\"state\":\"pending\"}\n");
  EXPECT_EQ(Mode(join_out_), 0700u);
  EXPECT_EQ(Message(vpn::checkInvitationPrivate(join_out_)), "ok");
  // Kept to compare with the file after the second run.
  const std::string request_text = Slurp(join_out_ + "/request.json");
  EXPECT_EQ(Mode(join_out_ + "/request.json"), 0600u);
  // Parsing against the local fingerprint shows that the stored request belongs to the new
  // identity.
  auto request = vpn::ParseEnrollmentRequest(request_text, fingerprint);
  ASSERT_TRUE(request) << Message(request);
  // A pending claim must not leave an offer file that could be taken for a finished configuration.
  EXPECT_FALSE(fs::exists(join_out_ + "/connection.solvenor.json"));

  // The administrator approves with an offer for that request.
  auto offer = vpn::IssueConnectionOffer(server_dir_, "file", "203.0.113.10:51820", "10.9.0.2",
                                         *request, "172.16.0.1");
  ASSERT_TRUE(offer) << Message(offer);
  // Stores the same invitation as approved, now with the client's request and an offer made for
  // exactly that request.
  WriteRecord(server.service(),
              vpn::InvitationRecord{invitation, "approved", *request, *offer, codec::Time::Now()});

  // Second run: the same request again, and the verified offer kept.
  Exit approved = Program(Join());
  ASSERT_EQ(approved.status, 0) << approved.err;
  EXPECT_EQ(approved.out,
            "{\"client_fingerprint\":\"" + fingerprint +
                "\",\"configuration_received\":true,\"id\":\"" + invitation.id +
                "\",\"schema\":\"solvenor.invitation-join/v1\",\"state\":\"approved\"}\n");
  // The file is unchanged, so the second run used the stored request. A new one would not match
  // the approved offer.
  EXPECT_EQ(Slurp(join_out_ + "/request.json"), request_text);
  const std::string offer_path = join_out_ + "/connection.solvenor.json";
  EXPECT_EQ(Mode(offer_path), 0600u);
  // The offer is kept in the compact encoding, unlike the indented file of issue-connection, and
  // can be compared byte for byte.
  EXPECT_EQ(Slurp(offer_path), *codec::EncodeJSON(*offer));
  // The kept file also stands on its own: it parses against the pinned server and the stored
  // request without the channel.
  auto kept = vpn::ParseConnectionOffer(Slurp(offer_path), ServerFingerprint(), *request);
  EXPECT_TRUE(kept) << Message(kept);
}

// The client has to refuse a server other than the one its invitation pins, and that server must
// not record a claim.
TEST_F(InviteJoin, ServerNotMatchingThePinIsRefused) {
  ServingInvitations server(Open(false));
  // The invitation pins another server's certificate and identity.
  vpn::Invitation invitation = MakeInvitation(server.Address());
  // Stored before the pins are changed, so the server holds the correct invitation and just the
  // client's copy differs.
  WriteRecord(server.service(),
              vpn::InvitationRecord{invitation, "issued", {}, {}, codec::Time::Now()});
  invitation.certificate = OtherServer().bundle.certificate_der;
  invitation.server_fingerprint = identity::BundleFingerprint(OtherServer().bundle);
  Write(code_file_, invitation.Code());
  ExpectFailure(In(Join()), "TLS handshake failed: certificate verify failed");
  EXPECT_FALSE(fs::exists(join_out_ + "/connection.solvenor.json"));
  // Still "issued" and not "pending": the failed handshake came before the request could be
  // claimed.
  EXPECT_EQ(Record(server.service()).state, "issued");

  // Only the certificate differs: the handshake already fails.
  invitation.server_fingerprint = ServerFingerprint();
  Write(code_file_, invitation.Code());
  ExpectFailure(In(Join()), "TLS handshake failed: certificate verify failed");
  EXPECT_EQ(Record(server.service()).state, "issued");
}

// An output directory that others can read is refused as it stands. The command neither tightens
// its mode nor writes into it.
TEST_F(InviteJoin, SharedStateDirectoryIsRefused) {
  // No server is listening, so the expected message can't come from a failed connection; the
  // directory check has to come first.
  Write(code_file_, MakeInvitation().Code());
  ASSERT_TRUE(fs::create_directories(join_out_));
  ::chmod(join_out_.c_str(), 0755);
  ExpectFailure(In(Join()), "join state directory must be private");
  EXPECT_FALSE(fs::exists(join_out_ + "/request.json"));
  // No identity either: the check comes before the keys are made.
  EXPECT_FALSE(fs::exists(join_state_));

  // A link is refused even when it leads to a private folder.
  const std::string elsewhere = base_ + "/elsewhere";
  ASSERT_TRUE(fs::create_directory(elsewhere));
  ::chmod(elsewhere.c_str(), 0700);
  // The refused run left the directory empty, so it can be removed to make room for the link of
  // the same name.
  fs::remove(join_out_);
  fs::create_directory_symlink(elsewhere, join_out_);
  ExpectFailure(In(Join()), "join state directory must be private");
  // Nothing was written through the link before it was refused.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// ---- network ------------------------------------------------------------------

TEST_F(EnrollWords, VerifyAccessPrintsTheAllocation) {
  const std::string grant = base_ + "/grant.json";
  // Uses the fixture's signed allocation, which pins the same server and client as the arguments
  // below.
  Write(grant, *codec::EncodeJSON(vpn::testing::SignedAccess()));
  const std::vector<std::string> args = {"network",
                                         "verify-access",
                                         "--path",
                                         grant,
                                         "--server-fingerprint",
                                         ServerFingerprint(),
                                         "--client-fingerprint",
                                         ClientFingerprint()};
  Exit e = In(args);
  ASSERT_EQ(e.status, 0) << e.err;
  // The outer keys are alphabetical, while each rule keeps its own order of destination, protocol
  // and ports. The icmp rule has no ports member at all, rather than an empty list.
  EXPECT_EQ(e.out,
            "{\"client_ip\":\"10.9.0.2\",\"network_changed\":false,\"network_id\":\"" +
                std::string(vpn::testing::kNetworkID) +
                "\",\"profile\":\"tarnvex-v1-x25519mlkem768-ed25519-mldsa65\",\"revision\":5,"
                "\"routes\":[\"10.20.0.0/24\",\"192.168.50.0/24\"],\"rules\":["
                "{\"destination\":\"10.20.0.10/"
                "32\",\"protocol\":\"tcp\",\"ports\":[{\"first\":443,\"last\":443},"
                "{\"first\":8000,\"last\":8080}]},"
                "{\"destination\":\"10.20.0.0/"
                "24\",\"protocol\":\"udp\",\"ports\":[{\"first\":53,\"last\":53}]},"
                "{\"destination\":\"10.20.0.0/24\",\"protocol\":\"icmp\"}],"
                "\"schema\":\"solvenor.network-access-check/"
                "v1\",\"service_ip\":\"10.20.0.10\",\"verified\":true}\n");

  std::vector<std::string> other = args;
  // Index 5 is the value after --server-fingerprint. The rest stays valid, so the other server's
  // pin is the one cause of the refusal.
  other[5] = identity::BundleFingerprint(OtherServer().bundle);
  ExpectFailure(In(other), "network policy does not match pinned endpoints");
  // A long run of spaces with no JSON value in it; the message is the one shared by invalid and
  // oversized documents.
  Write(grant, std::string(65537, ' '));
  ExpectFailure(In(args), "invalid or oversized enrollment JSON");
}

// Starts with valid files and spoils one input at a time. Each spoiled input must be reported
// ahead of the platform refusal that ends even a fully valid command.
TEST_F(EnrollWords, IssueAccessChecksThenRefuses) {
  const std::string bundle = base_ + "/client.cbor", policy = base_ + "/policy.json",
                    out = base_ + "/grant.json";
  const auto encoded = *identity::EncodeBundle(Client().bundle);
  Write(bundle, std::string(encoded.begin(), encoded.end()));
  Write(policy, *codec::EncodeJSON(vpn::testing::Spec()));
  // Captures the paths by reference and varies just the fingerprint and the server IP. The files
  // behind the paths can be rewritten between calls.
  auto args = [&](std::string fingerprint, std::string server_ip) {
    return std::vector<std::string>{"network",
                                    "issue-access",
                                    "--state-dir",
                                    server_dir_,
                                    "--client-bundle",
                                    bundle,
                                    "--client-fingerprint",
                                    fingerprint,
                                    "--policy",
                                    policy,
                                    "--out",
                                    out,
                                    "--server-ip",
                                    server_ip};
  };
  std::string one_letter = ClientFingerprint();
  // Always changes the character at index 10 and no other, so comparing just the start or the end
  // of the fingerprint would not be enough to pass this case.
  one_letter[10] = one_letter[10] == 'f' ? 'e' : 'f';
  ExpectFailure(In(args(one_letter, "172.16.0.1")),
                "client bundle differs from approved fingerprint");
  ExpectFailure(In(args(ClientFingerprint(), "172.16.0.1")),
                "network allocation requires a Linux/macOS server");
  // Three numbers instead of four don't make an IPv4 address. The test checks that the platform
  // refusal wasn't reached and leaves the parser's wording open.
  Exit bad_ip = In(args(ClientFingerprint(), "172.16.0"));
  EXPECT_EQ(bad_ip.status, 1);
  EXPECT_EQ(bad_ip.err.find("network allocation"), std::string::npos) << bad_ip.err;
  // One byte over the limit of 16384. The content isn't a valid bundle either, so the message
  // shows that the size is checked before decoding.
  Write(bundle, std::string(16385, '\0'));
  ExpectFailure(In(args(ClientFingerprint(), "172.16.0.1")), "client bundle exceeds limit");
  // Holds for all four runs, the fully valid one included: this word leaves no grant file.
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace tarnvex::cmd
