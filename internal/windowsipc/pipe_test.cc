#include "internal/windowsipc/pipe.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "internal/platform/accounts.h"
#include "internal/platform/testing.h"
#include "internal/windowsipc/message.h"

namespace tarnvex::windowsipc {
namespace {

using platform::testing::RunAs;
using platform::testing::StartAs;
using platform::testing::TestRoot;
using platform::testing::Wait;

const std::string kPrefix(kPipePrefix);
template <class T>
std::string Text(const Result<T>& r) {
  return r ? "" : r.error().Message();
}

TEST(PipeName, Rule) {
  const std::string prefix_fault = "TrevLon named pipe must use the local \\\\.\\pipe\\trevlon- prefix";
  const std::string length_fault = "TrevLon named pipe name must contain 1 to 96 characters";
  const std::string char_fault = "TrevLon named pipe name contains an invalid character";
  struct Case {
    std::string name;
    std::string want;
  };
  std::string e_acute = "\xC3\xA9";
  std::string many_acute;
  for (int i = 0; i < 48; ++i) many_acute += e_acute;
  for (const Case& c : std::vector<Case>{
           {kPrefix + "solvenor-vpn-office", ""},
           {kPrefix + std::string(96, 'a'), ""},
           {kPrefix + "caf" + e_acute, ""},
           {kPrefix + many_acute, ""},
           {kPrefix + "x.y_z-\xD9\xA3", ""},  // an Arabic-Indic digit
           {kPrefix, length_fault},
           {kPrefix + std::string(97, 'a'), length_fault},
           {kPrefix + many_acute + "a", length_fault},
           {kPrefix + "a b", char_fault},
           {kPrefix + "a/b", char_fault},
           {kPrefix + "a\\b", char_fault},
           {kPrefix + "a\xC3", char_fault},
           {kPrefix + "\xC1\xA1", char_fault},      // an overlong "a"
           {kPrefix + "\xED\xA0\x80", char_fault},  // a surrogate
           {kPrefix + "\xE2\x82\xAC", char_fault},  // a currency sign
           {"\\\\.\\pipe\\trevlon", prefix_fault},
           {"\\\\.\\pipe\\other-name", prefix_fault},
           {"\\\\server\\pipe\\trevlon-x", prefix_fault},
           {"", prefix_fault},
       }) {
    EXPECT_EQ(Text(ValidatePipeName(c.name)), c.want) << c.name;
  }
}

TEST(Pipe, ArgumentFaults) {
  TestRoot root;
  Context ctx;
  EXPECT_EQ(Text(Listen(kPrefix + "a b", "SY")),
            "TrevLon named pipe name contains an invalid character");
  EXPECT_EQ(Text(Listen(kPrefix + "x", "S-1-5")),
            "invalid allowed named pipe client SID: malformed SID");
  EXPECT_EQ(Text(Dial(nullptr, kPrefix + "x", "SY")), "named pipe dial context is required");
  EXPECT_EQ(Text(Dial(&ctx, "\\\\.\\pipe\\x", "SY")),
            "TrevLon named pipe must use the local \\\\.\\pipe\\trevlon- prefix");
  EXPECT_EQ(Text(Dial(&ctx, kPrefix + "x", "S-1-5-")),
            "invalid expected named pipe server SID: malformed SID");
}

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::testing::IsRoot()) GTEST_SKIP() << "pipes of several accounts need root";
    root_ = std::make_unique<TestRoot>();
    ASSERT_EQ(Text(PreparePipeNamespace()), "");
    ASSERT_EQ(Text(PreparePipeFolder(0)), "");
  }
  std::unique_ptr<TestRoot> root_;
};

TEST_F(PipeTest, ServeDialAndClose) {
  const std::string name = kPrefix + std::string(96, 'n');  // longest name
  auto l = Listen(name, "SY");
  ASSERT_TRUE(l) << l.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(PipeSocketPath(name, 0).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  auto again = Listen(name, "SY");
  ASSERT_FALSE(again);  // a served name is not served twice

  Context ctx;
  auto c = Dial(&ctx, name, "S-1-5-18");
  ASSERT_TRUE(c) << c.error().Message();
  auto s = (*l)->Accept();
  ASSERT_TRUE(s);
  ASSERT_TRUE(writeMessageLine(*c, "{\"request\":\"status\"}"));
  EXPECT_EQ(*readMessageLine(*s), "{\"request\":\"status\"}");

  // Closing ends a pending Accept and frees the name.
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (*l)->Close();
  });
  auto pending = (*l)->Accept();
  closer.join();
  ASSERT_FALSE(pending);
  EXPECT_TRUE(errors::Is(pending.error(), ErrListenerClosed()));
  auto gone = Dial(&ctx, name, "SY");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().WinCode(), 2u);
  EXPECT_EQ(gone.error().Message(), "open " + name + ": no such file or directory");
  EXPECT_TRUE(Listen(name, "SY"));
}

// A server killed while binding leaves its private bind folder; the next
// bind removes it, but not the folder of a bind that is still going on.
TEST_F(PipeTest, ABindRemovesTheBindFoldersOfDeadServers) {
  const std::string folder = PipeFolder(0);
  for (const char* dir : {"/.bind-dead01", "/.bind-live01"}) {
    ASSERT_EQ(::mkdir((folder + dir).c_str(), 0700), 0);
    const int f = ::open((folder + dir + "/s").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(f, 0);
    ::close(f);
  }
  const int live = ::open((folder + "/.bind-live01").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  auto l = Listen(kPrefix + std::string("bound"), "SY");
  ASSERT_TRUE(l) << l.error().Message();
  struct stat st {};
  EXPECT_NE(::lstat((folder + "/.bind-dead01").c_str(), &st), 0);
  EXPECT_EQ(::lstat((folder + "/.bind-live01/s").c_str(), &st), 0);
  ::close(live);
}

TEST_F(PipeTest, BusyPipeIsWaitedForUntilTheContextEnds) {
  // A server whose backlog holds a single waiting client.
  const std::string name = kPrefix + "busy";
  int srv = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, PipeSocketPath(name, 0).c_str());
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(srv, 0), 0);

  Context ctx;
  auto first = Dial(&ctx, name, "SY");
  ASSERT_TRUE(first) << first.error().Message();
  Context soon{.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50)};
  auto late = Dial(&soon, name, "SY");
  ASSERT_FALSE(late);
  EXPECT_TRUE(errors::Is(late.error(), ErrDeadlineExceeded()));

  std::stop_source stop;
  stop.request_stop();
  Context cancelled{.stop = stop.get_token()};
  EXPECT_TRUE(errors::Is(Dial(&cancelled, name, "SY").error(), ErrCanceled()));

  Result<Conn> waited = errors::Fail(errors::New("not run"));
  std::thread waiter([&] { waited = Dial(&ctx, name, "SY"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  int taken = ::accept(srv, nullptr, nullptr);  // frees the instance
  waiter.join();
  EXPECT_TRUE(waited) << waited.error().Message();
  ::close(taken);
  ::close(srv);
}

// A server out of descriptors keeps its client waiting instead of ending:
// once descriptors are free again, the waiting client is taken.
TEST_F(PipeTest, AcceptOutlastsDescriptorExhaustion) {
  const std::string name = kPrefix + "crowded";
  auto l = Listen(name, "SY");
  ASSERT_TRUE(l) << l.error().Message();
  Context ctx;
  auto c = Dial(&ctx, name, "S-1-5-18");
  ASSERT_TRUE(c) << c.error().Message();

  // This thread's state, read through a file opened while that is possible.
  const pid_t tid = ::gettid();
  const int stat_fd = ::open(fmt::format("/proc/self/task/{}/stat", tid).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(stat_fd, 0);
  auto state = [&] {
    char buf[512];
    ssize_t n = ::pread(stat_fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return '?';
    std::string_view text(buf, static_cast<std::size_t>(n));
    auto close = text.rfind(')');
    return close == std::string_view::npos || close + 2 >= text.size() ? '?' : text[close + 2];
  };
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int next = ::dup(0);
  ASSERT_GE(next, 0);
  ::close(next);
  // Every descriptor below the new limit is in use: none can be made. (The
  // helper thread is made first: the sanitizers' runtime needs descriptors.)
  const rlimit tight{static_cast<rlim_t>(next), saved.rlim_max};
  std::atomic<bool> tightened{false};
  std::thread release([&] {
    // Once Accept met the limit and sleeps, descriptors come back.
    while (!tightened.load()) std::this_thread::yield();
    while (state() != 'S') std::this_thread::yield();
    ::setrlimit(RLIMIT_NOFILE, &saved);
  });
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  tightened = true;
  auto s = (*l)->Accept();
  release.join();
  ::close(stat_fd);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE(writeMessageLine(*c, "{}"));
  EXPECT_EQ(*readMessageLine(*s), "{}");
}

// A one-byte signal between processes.
struct Signal {
  int fds[2];
  Signal() { EXPECT_EQ(::pipe(fds), 0); }
  ~Signal() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void Send() { (void)!::write(fds[1], "x", 1); }
  bool Recv() {
    char c;
    return ::read(fds[0], &c, 1) == 1;
  }
};

TEST_F(PipeTest, ServerAdmitsOnlyItsClientAccount) {
  const std::string name = kPrefix + "solvenor-vpn-office";
  auto l = Listen(name, platform::SidForUid(1000)->String());
  ASSERT_TRUE(l) << l.error().Message();
  auto client = [&](const char* request) {
    return [&, request] {
      Context ctx;
      auto c = Dial(&ctx, name, "S-1-5-18");
      if (!c || !writeMessageLine(*c, request)) return 1;
      auto reply = readMessageLine(*c);
      return (reply && *reply == "{\"ok\":true}") ? 0 : 2;
    };
  };
  pid_t good = StartAs(1000, 1000, client("{\"n\":1}"));
  auto s = (*l)->Accept();
  ASSERT_TRUE(s);
  EXPECT_EQ(*readMessageLine(*s), "{\"n\":1}");
  ASSERT_TRUE(writeMessageLine(*s, "{\"ok\":true}"));
  EXPECT_EQ(Wait(good), 0);

  // Another account cannot open the pipe.
  EXPECT_EQ(RunAs(1001, 1001,
                  [&] {
                    Context ctx;
                    auto c = Dial(&ctx, name, "S-1-5-18");
                    return (!c && c.error().WinCode() == 5) ? 0 : 1;
                  }),
            0);

  // Were the socket file's list lost, accept still drops that account's
  // connection without reading it.
  ASSERT_EQ(::chmod(PipeSocketPath(name, 0).c_str(), 0777), 0);
  Signal connected;
  pid_t intruder = StartAs(1001, 1001, [&] {
    Context ctx;
    auto c = Dial(&ctx, name, "S-1-5-18");
    if (!c) return 1;
    connected.Send();
    (void)c->Write("{\"n\":666}\n");
    char b;
    auto r = c->Read(std::span<char>(&b, 1));
    return (!r && errors::Is(r.error(), ErrEOF())) ? 0 : 2;
  });
  ASSERT_TRUE(connected.Recv());
  pid_t second = StartAs(1000, 1000, client("{\"n\":2}"));
  s = (*l)->Accept();
  ASSERT_TRUE(s);
  EXPECT_EQ(*readMessageLine(*s), "{\"n\":2}");
  ASSERT_TRUE(writeMessageLine(*s, "{\"ok\":true}"));
  EXPECT_EQ(Wait(second), 0);
  EXPECT_EQ(Wait(intruder), 0);
}

// A server child of `uid` serves `name` and reports whether its one client
// closed the connection without sending anything.
pid_t StartSilentServer(uid_t uid, const std::string& name, const std::string& allowed, Signal& ready) {
  return StartAs(uid, uid, [&] {
    auto l = Listen(name, allowed);
    if (!l) return 1;
    ready.Send();
    auto c = (*l)->Accept();
    if (!c) return 2;
    char b;
    auto r = c->Read(std::span<char>(&b, 1));
    return (!r && errors::Is(r.error(), ErrEOF())) ? 0 : 3;
  });
}

TEST_F(PipeTest, AnotherAccountCannotTakeANameFirst) {
  const std::string control = kPrefix + "solvenor-vpn-home";
  const std::string user = platform::SidForUid(1000)->String();
  // Account 1001 serves the name first: from its own folder, where nobody
  // expecting LocalSystem looks. The real server still gets the name.
  Signal squatting;
  pid_t squatter = StartSilentServer(1001, control, user, squatting);
  ASSERT_TRUE(squatting.Recv());
  auto real = Listen(control, user);
  ASSERT_TRUE(real) << real.error().Message();
  std::thread serve([&] {
    auto s = (*real)->Accept();
    if (s) (void)writeMessageLine(*s, "{\"real\":true}");
  });
  EXPECT_EQ(RunAs(1000, 1000,
                  [&] {
                    Context ctx;
                    auto c = Dial(&ctx, control, "S-1-5-18");
                    if (!c) return 1;
                    auto line = readMessageLine(*c);
                    return (line && *line == "{\"real\":true}") ? 0 : 2;
                  }),
            0);
  serve.join();
  // A client pinned to 1001 reaches 1001's server, which sees it hang up.
  Context ctx;
  auto c = Dial(&ctx, control, platform::SidForUid(1001)->String());
  ASSERT_TRUE(c) << c.error().Message();
  c->Close();
  EXPECT_EQ(Wait(squatter), 0);
}

TEST_F(PipeTest, AFolderMadeFirstByAnotherAccountIsTakenBack) {
  const std::string name = kPrefix + "policy";
  const std::string taken = PipeFolder(1000);
  // 1001 makes 1000's folder first (the namespace lets anyone create) and
  // serves a fake pipe in it.
  Signal made;
  pid_t squatter = StartAs(1001, 1001, [&] {
    if (::mkdir(taken.c_str(), 0777) != 0 || ::chmod(taken.c_str(), 0777) != 0) return 1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, PipeSocketPath(name, 1000).c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) return 2;
    made.Send();
    return 0;
  });
  ASSERT_TRUE(made.Recv());
  EXPECT_EQ(Wait(squatter), 0);

  // The owner cannot serve from it, and its clients refuse it before
  // sending anything.
  EXPECT_EQ(RunAs(1000, 1000,
                  [&] {
                    auto l = Listen(name, "SY");
                    return (!l && l.error().Message().find("belongs to another account") != std::string::npos) ? 0 : 1;
                  }),
            0);
  Context ctx;
  auto refused = Dial(&ctx, name, platform::SidForUid(1000)->String());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "reject named pipe server: named pipe owner SID does not match the pinned service identity");

  // Root prepares the folder: the squatter's is moved aside, and the owner
  // serves again.
  ASSERT_EQ(Text(PreparePipeFolder(1000)), "");
  struct stat st {};
  ASSERT_EQ(::lstat(taken.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  Signal ready;
  pid_t server = StartSilentServer(1000, name, "SY", ready);
  ASSERT_TRUE(ready.Recv());
  auto c = Dial(&ctx, name, platform::SidForUid(1000)->String());
  ASSERT_TRUE(c) << c.error().Message();
  c->Close();
  EXPECT_EQ(Wait(server), 0);
}

}  // namespace
}  // namespace tarnvex::windowsipc
