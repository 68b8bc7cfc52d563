/*
 * Checks the exact JSON of the pipe records, the runtime stamp, the cutting of long texts and both
 * control clients against a live pipe server. The server tests share a fixture whose thread
 * accepts one connection, stores the request line and sends a canned answer, while the test body
 * plays the client. Serve must come before the client call, and Request after it, because Request
 * joins the thread before reading what it stored. A test that serves twice also closes the old
 * listener in between.
 */
#include "internal/profile/control_pipe.h"

#include <gtest/gtest.h>

#include "internal/errors/testing.h"
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <thread>

#include "internal/buildinfo/buildinfo.h"
#include "internal/codec/encoding.h"
#include "internal/codec/json.h"
#include "internal/platform/testing.h"
#include "internal/release/release.h"
#include "internal/windowsipc/message.h"
#include "internal/windowsipc/pipe.h"

namespace tarnvex::vpn {
namespace {

using errors::testing::Message;
using namespace std::chrono_literals;

TEST(ControlRecordsTest, Encodings) {
  ManagedStatus fresh;
  fresh.State = "down";
  fresh.LocalIP = "10.9.0.2";
  fresh.PeerIP = "172.16.0.1";
  windowsReply reply{.OK = true, .Status = fresh};
  // The whole text is compared, so member order counts as well as content. Empty optional members
  // vanish, but attempts, renewals, engine_ready and the zero settings record are still written.
  EXPECT_EQ(*codec::EncodeJSON(reply),
            R"({"ok":true,"status":{"state":"down","local_ip":"10.9.0.2","peer_ip":"172.16.0.1","attempts":0,)"
            R"("renewals":0,"engine_ready":false},"settings":{"route_editor_supported":false,"revision":"",)"
            R"("mode":"","address":"","local_ip":"","peer_ip":"","physical_interface":"","session_seconds":0}})");

  ManagedStatus full = stampRuntime(fresh);
  full.RouteHealth = RouteHealth{.State = "healthy", .CheckedAt = "t"};
  full.RequestedUp = true;
  full.PolicyState = "active";
  full.PolicyRevision = 7;
  full.SessionID = std::string(32, 'a');
  full.Device = "Solvenor-corp";
  full.Attempts = 2;
  // Only the start is compared, because the sequence, digest and version that follow depend on the
  // build. A sequence of 0 would be omitted, so this also needs a build with a nonzero one.
  std::string json = *codec::EncodeJSON(full);
  EXPECT_TRUE(json.starts_with(R"({"route_health":{"state":"healthy","checked_at":"t"},"runtime_updater_api":1,)"
                               R"("requested_up":true,"runtime_sequence":)"))
      << json;
  ManagedStatus back;
  // Decoding into a fresh record and comparing all fields shows that no member is lost or swapped
  // on the way.
  ASSERT_EQ(Message(codec::DecodeJSON(json, back)), "ok");
  EXPECT_EQ(back, full);

  // With no settings given, the "settings" member must be missing altogether.
  windowsControl bind{.Event = "bind", .Server = std::string(64, 'f'), .Invitation = std::string(32, '0')};
  EXPECT_EQ(*codec::EncodeJSON(bind), R"({"event":"bind","server":")" + std::string(64, 'f') +
                                          R"(","invitation":")" + std::string(32, '0') + R"("})");
}

TEST(ControlRecordsTest, StampRuntime) {
  ManagedStatus s;
  s.State = "connected";
  // Two stamps must agree on the digest, and the state set by the caller must survive.
  ManagedStatus a = stampRuntime(s), b = stampRuntime(s);
  EXPECT_EQ(a.RuntimeUpdaterAPI, 1);
  EXPECT_EQ(a.RuntimeSHA256, *release::Digest("/proc/self/exe"));
  EXPECT_EQ(a.RuntimeSHA256, b.RuntimeSHA256);
  EXPECT_EQ(a.RuntimeVersion, buildinfo::Version());
  EXPECT_EQ(a.RuntimeSequence, runtimeSequenceValue(buildinfo::RuntimeSequenceText()));
  EXPECT_EQ(a.State, "connected");

  // The largest 64-bit value, 18446744073709551615, is kept, and one more overflows to 0. Signs, a
  // leading space and trailing text also give 0, since the digits must fill the whole text.
  struct Case {
    std::string text;
    std::uint64_t want;
  } cases[] = {{"17", 17},  {"18446744073709551615", 18446744073709551615u}, {"18446744073709551616", 0},
               {"", 0},     {"-1", 0},  {"+1", 0}, {"1x", 0}, {" 1", 0}};
  for (const auto& c : cases) EXPECT_EQ(runtimeSequenceValue(c.text), c.want) << c.text;
}

// A control server run by this (root) test: serves one connection, records
// the request line and answers with `answer` (raw bytes; none to close
// without a reply, or nothing at all to leave the client waiting).
class ControlPipeTest : public ::testing::Test {
 protected:
  // A skip here also skips the test body, but TearDown still runs, so it has to cope with a
  // listener and a thread that were never set.
  void SetUp() override {
    if (!platform::testing::IsRoot()) GTEST_SKIP() << "a LocalSystem pipe server needs root";
    root_ = std::make_unique<platform::testing::TestRoot>();
    ASSERT_EQ(Message(windowsipc::PreparePipeNamespace()), "ok");
    ASSERT_EQ(Message(windowsipc::PreparePipeFolder(0)), "ok");
    pipe_ = controlPipeName("corp");
  }
  void TearDown() override {
    // The listener closes before the join, as a thread still waiting in Accept would otherwise
    // hold up the join. A thread left joinable would end the process when the fixture is
    // destroyed.
    if (listener_) listener_->Close();
    if (server_.joinable()) server_.join();
  }

  // The earlier thread must be joined before another call, since assigning over a joinable
  // std::thread terminates the process. Listening happens on the caller's thread, so the pipe
  // exists before the client dials.
  void Serve(std::string answer, bool hold = false) {
    auto l = windowsipc::Listen(pipe_, "S-1-5-18");
    ASSERT_TRUE(l) << Message(l);
    listener_ = std::move(*l);
    server_ = std::thread([this, answer = std::move(answer), hold] {
      auto conn = listener_->Accept();
      if (!conn) return;
      auto line = windowsipc::readMessageLine(*conn);
      // A failed read is stored as text too, so the comparison in the test shows the reason.
      request_ = line ? *line : "read failed: " + line.error().Message();
      if (hold) {
        char c;
        (void)conn->Read(std::span(&c, 1));  // until the client gives up
        return;
      }
      (void)conn->Write(answer);
    });
  }

  // The join makes the thread's write to request_ visible here. It works once for each Serve,
  // because joining a thread a second time throws.
  std::string Request() {
    server_.join();
    return request_;
  }

  std::unique_ptr<platform::testing::TestRoot> root_;
  std::string pipe_;
  std::unique_ptr<windowsipc::Listener> listener_;
  std::thread server_;
  std::string request_;
};

TEST_F(ControlPipeTest, ControlRepliesAndRefusals) {
  const std::string status = R"({"state":"connected","local_ip":"10.9.0.2","peer_ip":"172.16.0.1",)"
                             R"("attempts":1,"renewals":0,"engine_ready":true})";
  // The cases fall into three groups: an accepted reply, a refusal that still brings its status,
  // and a broken reply that gives an error with a zero status. A want_error of "*" accepts any
  // error text.
  struct Case {
    std::string name;
    std::string answer;
    std::string want_error;  // "" for success
  } cases[] = {
      {"ok", R"({"ok":true,"status":)" + status + "}\n", ""},
      {"refused with text", R"({"ok":false,"status":)" + status + R"(,"error":"policy revoked"})" + "\n",
       "policy revoked"},
      {"refused without text", R"({"ok":false,"status":)" + status + "}\n", ""},
      {"undeclared member", R"({"ok":true,"status":)" + status + R"(,"extra":1})" + "\n", "*"},
      {"duplicate member", R"({"ok":true,"ok":true,"status":)" + status + "}\n", "invalid manager JSON"},
      {"two values", R"({"ok":true} {"ok":true})" "\n", "invalid manager JSON"},
      {"oversized line", std::string(40000, ' '), "invalid manager JSON"},
      {"closed without reply", "", "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.answer);
    auto got = ManagedControl(pipe_, "status");
    EXPECT_EQ(Request(), R"({"event":"status"})");
    // The next round listens on the same pipe name, so this listener has to go first.
    listener_->Close();
    if (c.name.starts_with("ok") || c.name.starts_with("refused")) {
      EXPECT_EQ(got.value.State, "connected");
      EXPECT_TRUE(got.value.EngineReady);
    } else {
      // Exchange failed before it had a whole reply, so even a status that was readable in the
      // answer must not come through.
      EXPECT_EQ(got.value, ManagedStatus{});
    }
    if (c.name == "ok") {
      EXPECT_FALSE(got.error);
    } else if (c.name == "refused without text") {
      // The refusal rests on "ok" being false, not on the text: without an "error" member there is
      // still an error, with an empty message.
      ASSERT_TRUE(got.error);
      EXPECT_EQ(got.error->Message(), "");
    } else {
      ASSERT_TRUE(got.error);
      if (c.want_error != "*") {
        EXPECT_EQ(got.error->Message(), c.want_error);
      }
    }
  }
}

TEST_F(ControlPipeTest, UnsupportedEventsDialNothing) {
  // This server takes a single connection, so an unsupported event that dialled would use it up
  // and be the request recorded. The final "down" gets no reply, which is why only its request is
  // checked.
  Serve("");
  // Names are matched exactly, so "Status" is refused. The two config events belong to
  // ManagedSettings and are refused here as well.
  for (std::string_view event : {"get-config", "set-config", "bind", "Status", ""}) {
    auto got = ManagedControl(pipe_, event);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->Message(), "unsupported VPN manager operation");
  }
  // The first request the server sees is the one after them.
  auto ok = ManagedControl(pipe_, "down");
  EXPECT_EQ(Request(), R"({"event":"down"})");
}

TEST_F(ControlPipeTest, SettingsRequests) {
  ProfileSettings edited;
  edited.revision = std::string(64, 'a');
  edited.mode = "client";
  edited.session_seconds = 120;
  const std::string settings_json = *codec::EncodeJSON(edited);

  Serve(R"({"ok":true,"status":{"state":"down","local_ip":"","peer_ip":"","attempts":0,"renewals":0,)"
        R"("engine_ready":false},"settings":)" + settings_json + "}\n");
  // No settings means a read: the event becomes "get-config" and the request has no "settings"
  // member.
  auto got = ManagedSettings(pipe_, std::nullopt);
  EXPECT_EQ(Request(), R"({"event":"get-config"})");
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.value, edited);
  listener_->Close();

  Serve(R"({"ok":false,"status":{"state":"connected","local_ip":"","peer_ip":"","attempts":0,"renewals":0,)"
        R"("engine_ready":false},"settings":)" + settings_json +
        R"(,"error":"disconnect this profile before editing"})" + "\n");
  // A refused edit returns the settings that came with the refusal beside its error, so both are
  // checked.
  got = ManagedSettings(pipe_, edited);
  EXPECT_EQ(Request(), R"({"event":"set-config","settings":)" + settings_json + "}");
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->Message(), "disconnect this profile before editing");
  EXPECT_EQ(got.value, edited);
}

TEST_F(ControlPipeTest, Bounds) {
  // No reply within the exchange bound: the pipe's time-out.
  Serve("", /*hold=*/true);
  // The connect bound stays long, so only the 100 ms for the exchange can run out.
  auto silent = ManagedControl(pipe_, "up", {.connect = 25s, .exchange = 100ms});
  ASSERT_TRUE(silent.error);
  EXPECT_TRUE(errors::Is(*silent.error, windowsipc::ErrTimeout())) << silent.error->Message();
  EXPECT_EQ(Request(), R"({"event":"up"})");
  listener_->Close();

  // Every instance busy until the connect bound passes.
  const std::string busy = controlPipeName("busy");
  int srv = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, windowsipc::PipeSocketPath(busy, 0).c_str());
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing ever accepts on this socket, and on Linux a backlog of 0 still leaves room for one
  // waiting connection.
  ASSERT_EQ(::listen(srv, 0), 0);
  windowsipc::Context ctx;
  // This connection takes that one place and must stay open until the second dial has failed.
  auto first = windowsipc::Dial(&ctx, busy, "S-1-5-18");
  ASSERT_TRUE(first) << Message(first);
  auto late = ManagedSettings(busy, std::nullopt, {.connect = 50ms, .exchange = 20s});
  ASSERT_TRUE(late.error);
  // Running out of connect time gives the context's deadline error, not the pipe time-out seen
  // above.
  EXPECT_TRUE(errors::Is(*late.error, windowsipc::ErrDeadlineExceeded())) << late.error->Message();
  ::close(srv);

  // A pipe nobody serves: Windows error 2, at once.
  auto missing = ManagedControl(controlPipeName("missing"), "status");
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->WinCode(), 2u);
}

TEST_F(ControlPipeTest, ServerOfAnotherAccountIsNeverReached) {
  // Another account serving the manager's pipe name serves it from its own
  // folder: the client, which looks only where LocalSystem serves, finds no
  // pipe and the impostor sees no connection.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const std::string pipe = pipe_;
  pid_t child = platform::testing::StartAs(1000, 1000, [&] {
    auto l = windowsipc::Listen(pipe, "S-1-5-18");
    char c = l ? 'y' : 'n';
    // The byte is sent only after Listen has returned, so the parent cannot dial before the other
    // server is there. Without this wait, error 2 could just mean that it had not started.
    if (::write(ready[1], &c, 1) != 1 || !l) return 2;
    // Any connection at all is a failure; the parent ends this process.
    return (*l)->Accept() ? 1 : 3;
  });
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto got = ManagedControl(pipe_, "status");
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->WinCode(), 2u) << got.error->Message();
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child that had accepted a connection would have exited with 1 by itself. Death by the signal
  // shows it was still waiting.
  EXPECT_TRUE(WIFSIGNALED(status));
  for (int fd : ready) ::close(fd);
}

TEST(PolicyDeliveryText, FailuresAreCutToTheirFirst512BytesOfWholeCharacters) {
  // The sizes around 512 matter: after 510 ASCII bytes this character fills bytes 510 to 512, so a
  // cut before byte 512 would split it and the text ends at 510.
  const std::string han = "\xe4\xb8\xad";           // 3 bytes
  const std::string face = "\xf0\x9f\x99\x82";     // 4 bytes
  struct Case {
    std::string name, text;
    std::size_t want;  // bytes kept
  };
  const std::vector<Case> cases = {
      {"600 ASCII bytes", std::string(600, 'e'), 512},
      {"short text", "policy revision rollback refused", 32},
      {"exactly 512 bytes", std::string(509, 'e') + han + "tail", 512},
      {"a character across the cut", std::string(511, 'e') + han + "tail", 511},
      {"its last byte across the cut", std::string(510, 'e') + han + "tail", 510},
      {"a 4-byte character across the cut", std::string(509, 'e') + face + "tail", 509},
      {"only Chinese", [&] {
         std::string t;
         for (int i = 0; i < 200; ++i) t += han;
         // 170 whole characters make 510 bytes, and the next would end at 513.
         return t;
       }(), 510},
      {"not UTF-8 at the cut", std::string(508, 'e') + "\x80\x80\x80\x80\x80\x80", 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cut = cutText(c.text, 512);
    EXPECT_EQ(cut, c.text.substr(0, c.want));
    // The last case is not UTF-8 to begin with, so its cut is not held to that.
    if (codec::ValidUTF8(c.text)) {
      EXPECT_TRUE(codec::ValidUTF8(cut));
    }
  }
}

}  // namespace
}  // namespace tarnvex::vpn
