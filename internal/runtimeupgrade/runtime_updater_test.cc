/*
 * Tests the choice of updater and the check of the registered manager program without a real
 * service manager. The first test feeds the resolver canned lookup results and compares the
 * returned path or the error text row by row. The second registers command lines in a fake service
 * manager and reads them back through registeredRuntimeUpdater.
 */
#include "internal/runtimeupgrade/runtime_updater.h"

#include <gtest/gtest.h>

#include "internal/platform/testing.h"
#include "internal/scm/fake.h"
#include "internal/profile/installed_profile.h"

namespace tarnvex::vpn {
namespace {

const std::string kSha(64, 'a');
// Built during static initialisation, which works whatever the order of the source files because
// ErrProtectedUpdater creates its error on first call.
const std::string kPrefix = ErrProtectedUpdater().Message() + "：";

struct Calls {
  int bootstrap = 0, registration = 0, trusted = 0, digest = 0;
};

// The results are copied into the lambdas but the counters are held by reference, so calls must
// outlive the returned lookups.
RuntimeUpdaterLookups Lookups(Calls& calls, Result<std::string> bootstrap, Result<std::string> registered,
                              Result<void> trusted, Result<std::string> digest) {
  RuntimeUpdaterLookups l;
  l.bootstrap = [&calls, bootstrap] { ++calls.bootstrap; return bootstrap; };
  l.registration = [&calls, registered](std::string_view) { ++calls.registration; return registered; };
  l.trusted = [&calls, trusted](std::string_view) { ++calls.trusted; return trusted; };
  l.digest = [&calls, digest](const std::string&) { ++calls.digest; return digest; };
  return l;
}

TEST(RuntimeUpdaterTest, ResolutionOrder) {
  const auto missing = errors::Fail(errors::New("missing"));
  ManagedStatus declared;
  declared.RuntimeUpdaterAPI = 1;
  declared.RuntimeSHA256 = kSha;
  // Used with a working bootstrap to show that the interface number does not matter there, and
  // without one to show that it does.
  ManagedStatus old_engine = declared;
  old_engine.RuntimeUpdaterAPI = 0;
  ManagedStatus upper = declared;
  // Right length but wrong case, so the format check refuses it before the registration is looked
  // up.
  upper.RuntimeSHA256 = std::string(64, 'A');
  // The rows after the first two each break one step and leave the later ones good, so the
  // expected text tells which step stopped the search.
  const struct Case {
    std::string name;
    std::string profile;
    ManagedStatus status;
    Result<std::string> bootstrap, registered;
    Result<void> trusted;
    Result<std::string> digest;
    std::string want;  // the path, or the error text
  } cases[] = {
      {"bootstrap first", "corp", old_engine, "/boot/runtime-updater.exe", missing, {}, kSha,
       "/boot/runtime-updater.exe"},
      {"registered manager", "corp", declared, missing, "/pf/tarnvex.exe", {}, kSha, "/pf/tarnvex.exe"},
      {"bad profile", "Corp", declared, "/boot/x", "/pf/x", {}, kSha, "invalid profile"},
      {"no interface", "corp", old_engine, missing, "/pf/x", {}, kSha, kPrefix + "当前组件不支持受保护升级入口"},
      {"upper-case digest", "corp", upper, missing, "/pf/x", {}, kSha, kPrefix + "运行组件未返回有效的完整摘要"},
      {"no registration", "corp", declared, missing, missing, {}, kSha,
       kPrefix + "系统服务注册缺失、不可读取或与此连接不符"},
      {"empty registration", "corp", declared, missing, std::string(), {}, kSha,
       kPrefix + "系统服务注册缺失、不可读取或与此连接不符"},
      {"untrusted", "corp", declared, missing, "/pf/x", errors::Fail(errors::New("writable")), kSha,
       kPrefix + "注册组件的文件或目录保护校验失败"},
      {"other digest", "corp", declared, missing, "/pf/x", {}, std::string(64, 'b'),
       kPrefix + "注册文件与运行组件的完整摘要不一致，文件可能已被替换或隔离"},
      {"unreadable", "corp", declared, missing, "/pf/x", {}, missing,
       kPrefix + "注册文件与运行组件的完整摘要不一致，文件可能已被替换或隔离"},
  };
  for (const Case& c : cases) {
    Calls calls;
    auto got = resolveProtectedRuntimeUpdater(c.profile, Lookups(calls, c.bootstrap, c.registered, c.trusted, c.digest),
                                              c.status);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.name;
    // A bad profile name is refused before the protected-updater checks, and its error does not
    // wrap ErrProtectedUpdater.
    if (!got && c.want != "invalid profile") {
      EXPECT_TRUE(errors::Is(got.error(), ErrProtectedUpdater())) << c.name;
    }
  }
}

TEST(RuntimeUpdaterTest, RegisteredManagerExecutable) {
  platform::testing::TestRoot root;
  const std::string install = *windowsInstallationDirectory();
  scm::FakeScm fake;
  // Refuses other kinds, which proves that the function asks for the manager's command line.
  ServiceCommandCheck accept = [](std::string_view, std::string_view, std::string_view kind) -> Result<void> {
    if (kind != "manager") return errors::Fail(errors::New("wrong kind"));
    return {};
  };
  // Registers under the same name each time, so the cases rely on the fake returning the newest
  // configuration. The empty default account is accepted like LocalSystem.
  auto reg = [&](const std::string& line, const std::string& account = "") {
    scm::Config c;
    c.BinaryPathName = line;
    c.ServiceStartName = account;
    fake.Register("SolvenorVPN-corp", c);
  };
  const std::string tail = " _windows-service --kind manager --profile corp";
  reg("\"" + install + "/tarnvex.exe\"" + tail);
  auto ok = registeredRuntimeUpdater("corp", fake, accept);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, install + "/tarnvex.exe");

  // The first row fails on the account alone, its path being the accepted one. The others fail on
  // the path: one climbs out with .., one lies elsewhere, and one names the installation folder
  // itself.
  const struct {
    std::string line, account, want;
  } refusals[] = {
      {"\"" + install + "/tarnvex.exe\"" + tail, "NT SERVICE\\SolvenorVPN-corp", "unexpected manager account"},
      {"\"" + install + "/../tarnvex.exe\"" + tail, "LocalSystem", "manager executable is outside the protected installation"},
      {"\"/usr/bin/tarnvex.exe\"" + tail, "", "manager executable is outside the protected installation"},
      {"\"" + install + "\"" + tail, "", "manager executable is outside the protected installation"},
  };
  for (const auto& r : refusals) {
    reg(r.line, r.account);
    auto got = registeredRuntimeUpdater("corp", fake, accept);
    ASSERT_FALSE(got) << r.line;
    EXPECT_EQ(got.error().Message(), r.want) << r.line;
  }
  // Back to the accepted registration, so that the refusal can come from the check alone.
  reg("\"" + install + "/tarnvex.exe\"" + tail);
  ServiceCommandCheck refuse = [](std::string_view, std::string_view, std::string_view) -> Result<void> {
    return errors::Fail(errors::New("unexpected VPN service command"));
  };
  EXPECT_EQ(registeredRuntimeUpdater("corp", fake, refuse).error().Message(), "unexpected VPN service command");
  EXPECT_FALSE(registeredRuntimeUpdater("other", fake, accept));
}

}  // namespace
}  // namespace tarnvex::vpn
