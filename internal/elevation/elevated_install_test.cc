/*
 * Exercises the failure texts, the installer script and the elevated runner against real files and
 * child processes. The text tests call the formatting functions directly; the fixture counts calls
 * of `launch.elevate` or replaces it, so that a refusal can be told from a run. The tests that let
 * the script work need root, because it changes owners and access lists, and skip otherwise. The
 * last one swaps the small shell engine for the real binary and a service manager daemon.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "internal/desktopfiles/testing/testutil.h"
#include "internal/netif/artifact.h"
#include "internal/platform/accounts.h"
#include "internal/platform/folders.h"
#include "internal/platform/testing.h"
#include "internal/scm/testing.h"
#include "internal/profile/installed_profile.h"
#include "internal/elevation/elevate.h"
#include "internal/elevation/elevated_install.h"

namespace tarnvex::vpndesktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string Message(std::uint32_t status, windowsInstallResult r) {
  return formatWindowsInstallFailure(status, r, "/i/install-logs/office-prepare", "/i/tarnvex-0123456789abcdef.exe")
      .Message();
}

// Cuts out the first sentence of the reason: from the first "）：", which closes the exit code, to
// the next "。". The offset adds the marker's length in bytes, 6 in UTF-8, not its 2 characters.
std::string Reason(const std::string& message) {
  const auto start = message.find("）：") + std::string("）：").size();
  return message.substr(start, message.find("。", start) - start);
}

TEST(InstallFailure, Reasons) {
  const std::string blocked = "Windows 报告安全软件拦截或移除了安装组件";
  const std::string integrity = "网络组件完整性校验失败，已停止安装";
  const std::string denied = "Windows 拒绝访问安装文件或服务";
  const std::string missing = "安装目录中的网络核心文件缺失，可能被隔离或复制未完成";
  const std::string unknown = "网络组件安装未完成，原因尚未确认";
  // The rows put signals in conflict to pin which one wins. Status 225 beats the stage
  // "integrity", which in turn beats status 5. 0x80070005 yields code 5 both as a positive number
  // and sign-extended to 64 bits, while 0x80004005 has another upper half and ends at the unknown
  // reason.
  struct Case {
    std::uint32_t status;
    windowsInstallResult result;
    std::string reason;
  } cases[] = {
      {225, {.stage = "integrity"}, blocked},
      {1, {.win32 = 226}, blocked},
      {5, {.stage = "integrity"}, integrity},
      {1, {.hresult = static_cast<std::int64_t>(0xFFFFFFFF80070005ULL)}, denied},
      {1, {.hresult = 0x80070005}, denied},
      {5, {}, denied},
      {1, {.stage = "copy-components", .core_missing = true}, missing},
      {1, {.hresult = 0x80004005, .core_missing = false}, unknown},
  };
  for (const Case& c : cases) EXPECT_EQ(Reason(Message(c.status, c.result)), c.reason) << c.status;

  // Compared in full once, so that the wording around the reason and the order of component,
  // diagnosis and log paths are fixed too.
  EXPECT_EQ(Message(1, {.stage = "copy-components", .core_missing = true}),
            "复制网络组件失败（退出码 1）：安装目录中的网络核心文件缺失，可能被隔离或复制未完成。请检查安全软件隔离记录，"
            "并使用官方安装包修复。请保留已有连接、身份和授权，不要删除配置或重新生成邀请；本次错误处理不会重置它们。"
            "组件：/i/tarnvex-0123456789abcdef.exe；诊断：/i/install-logs/office-prepare.result.json；"
            "日志：/i/install-logs/office-prepare.err.log");
  for (auto [stage, label] : std::vector<std::pair<std::string, std::string>>{
           {"verify-source", "校验安装来源"}, {"integrity", "完整性校验"}, {"start-installer", "启动安装组件"},
           {"installer", "配置系统服务"}, {"", "系统安装"}, {"other", "系统安装"}}) {
    EXPECT_TRUE(Message(1, {.stage = stage}).starts_with(label + "失败（退出码 1）")) << stage;
  }
}

TEST(InstallFailure, ReadsOnlyThisAttemptsResultFile) {
  testing::SettingsDir dir;
  fs::create_directories(dir.Dir());
  const std::string path = dir.Dir() + "/office-repair.result.json";
  auto write = [&](const std::string& data) { std::ofstream(path, std::ios::binary | std::ios::trunc) << data; };
  // The label before "失败" shows whether the file was used: "完整性校验" comes from the record's stage,
  // "系统安装" is what remains when the record is ignored.
  auto label = [&](std::string_view attempt) {
    const std::string m = windowsInstallFailure(1, "base", path, "target", attempt).Message();
    return m.substr(0, m.find("失败"));
  };
  const std::string record = R"({"attempt":"42","stage":"integrity","exit_code":1,"hresult":0,"win32":0,)"
                             R"("core_missing":false,"extra":1})";
  write("\xEF\xBB\xBF" + record);
  EXPECT_EQ(label("42"), "完整性校验");
  EXPECT_EQ(label("41"), "系统安装") << "a file of an earlier launch";
  // Trailing spaces are valid JSON, so the length alone decides: 4097 bytes is ignored, and the
  // same record padded to 4096 is read. It also has no byte order mark, which is optional.
  write(record + std::string(4097 - record.size(), ' '));
  EXPECT_EQ(label("42"), "系统安装") << "over 4096 bytes";
  write(record + std::string(4096 - record.size(), ' '));
  EXPECT_EQ(label("42"), "完整性校验");
  fs::remove(path);
  EXPECT_EQ(label("42"), "系统安装");
}

// A desktop folder and an installation folder in a private platform root,
// with a stand-in engine that prints its arguments.
struct InstallTest : ::testing::Test {
  InstallTest() {
    // The spaces, quotes and `$(touch pwned)` in both folder names would split an argument or
    // create a file if a path were ever read as shell text.
    launch.desktop_dir = root.Path() + "/desk 'a’ $(touch pwned)";
    launch.install_dir = root.Path() + "/Program Files/Solvenor 'VPN’ $(touch pwned)";
    fs::create_directories(launch.desktop_dir);
    ::chmod(launch.desktop_dir.c_str(), 0755);
    // Prints one argument per line, so the output log shows where each argument begins and ends.
    WriteEngine("#!/bin/sh\nprintf '%s\\n' \"$@\"\nexit 0\n");
    fs::copy_file(std::string(netif::WintunArtifactPath()), launch.desktop_dir + "/wintun.dll");
    // Counts the launches and checks that the default wait arrives. As root, RunElevated starts
    // the shell directly, so no prompt appears.
    launch.elevate = [this](const std::string& program, const std::vector<std::string>& args,
                            std::chrono::milliseconds wait) {
      ++elevations;
      EXPECT_EQ(wait, 120s);
      return RunElevated(program, args, wait);
    };
    sid = platform::SidForUid(1000)->String();
  }
  // New text also means a new digest, so the next installation stages the engine under another
  // name beside the earlier one.
  void WriteEngine(const std::string& text) {
    const std::string path = launch.desktop_dir + "/tarnvex.exe";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), 0755);
  }
  std::string Install(std::string_view action = "prepare") {
    auto r = elevatedInstall(launch, "office", sid, action);
    return r ? "" : r.error().Message();
  }
  std::string Logs() { return launch.install_dir + "/install-logs"; }

  platform::testing::TestRoot root;
  InstallLaunch launch;
  std::string sid;
  int elevations = 0;
};

TEST_F(InstallTest, RefusalsBeforeAnyPrompt) {
  EXPECT_EQ(elevatedInstall(launch, "Vpn", sid, "prepare").error().Message(), "invalid fixed installation action");
  EXPECT_EQ(elevatedInstall(launch, "office", sid, "install").error().Message(), "invalid fixed installation action");
  // Only the first letter changes, so the SID is refused for its spelling and not for the account
  // it names.
  std::string lower = sid;
  lower[0] = 's';
  EXPECT_EQ(elevatedInstall(launch, "office", lower, "prepare").error().Message(), "invalid Owner SID");

  // The engine is set aside and put back afterwards, since each later step must get past the check
  // before it. Otherwise the library checks would stop at the unreadable engine.
  fs::copy_file(launch.desktop_dir + "/tarnvex.exe", launch.desktop_dir + "/keep");
  fs::remove(launch.desktop_dir + "/tarnvex.exe");
  EXPECT_EQ(Install(),
            "安装组件 tarnvex.exe 不可读取；可能未完整安装或被安全软件隔离。请检查隔离记录并从官方安装包修复，"
            "不要删除已有连接或重新申请身份。路径：" +
                launch.desktop_dir + "/tarnvex.exe");
  fs::rename(launch.desktop_dir + "/keep", launch.desktop_dir + "/tarnvex.exe");

  std::ofstream(launch.desktop_dir + "/wintun.dll", std::ios::app) << "x";
  EXPECT_EQ(Install(), "Wintun 安装组件摘要不匹配");
  fs::remove(launch.desktop_dir + "/wintun.dll");
  EXPECT_EQ(Install(), "Wintun 安装组件摘要不匹配");
  fs::copy_file(std::string(netif::WintunArtifactPath()), launch.desktop_dir + "/wintun.dll");

  // A desktop folder that others may write: the engine beside it is not run.
  ::chmod(launch.desktop_dir.c_str(), 0777);
  const std::string untrusted = Install();
  EXPECT_TRUE(untrusted.starts_with("安装组件 tarnvex.exe 所在位置可被非管理员修改，已拒绝以管理员身份安装")) << untrusted;
  // Holds for all refusals above, and must stay before `launch.elevate` is replaced: the
  // replacements below do not count.
  EXPECT_EQ(elevations, 0);

  // A declined prompt.
  ::chmod(launch.desktop_dir.c_str(), 0755);
  // From here the checks pass and the replaced runner supplies the error, so each text can be
  // tested without a prompt.
  launch.elevate = [](const std::string&, const std::vector<std::string>&, std::chrono::milliseconds) -> Result<int> {
    return errors::Fail(ErrElevationDeclined());
  };
  EXPECT_EQ(Install(), "系统安装授权未完成；若取消了管理员确认，请在准备好后重试，已有连接和身份无需重建：elevation declined");
  // No prompt at all: no authentication agent could be started.
  launch.elevate = [](const std::string&, const std::vector<std::string>&, std::chrono::milliseconds) -> Result<int> {
    return errors::Fail(ErrElevationNoAgent());
  };
  EXPECT_EQ(Install(),
            "系统安装授权未能开始：没有可用的身份验证代理，管理员确认没有显示；请先启动身份验证代理再重试，"
            "已有连接和身份无需重建：no authentication agent could be started");
  launch.elevate = [](const std::string&, const std::vector<std::string>&, std::chrono::milliseconds) -> Result<int> {
    return errors::Fail(ErrElevationTimeout());
  };
  EXPECT_EQ(Install(), "系统安装仍在进行；请检查服务状态后再试");
}

TEST_F(InstallTest, StagesAndRunsTheEngineWithItsArguments) {
  if (!platform::testing::IsRoot()) GTEST_SKIP() << "needs root";
  ASSERT_EQ(Install(), "");
  EXPECT_EQ(elevations, 1);
  // The values reached the engine intact, and none was run as a command.
  EXPECT_EQ(testing::ReadAll(Logs() + "/office-prepare.out.log"),
            "_windows-install\n--action\nprepare\n--profile\noffice\n--owner-sid\n" + sid + "\n");
  // The script keeps the working directory it is started in, so a path run as a command would
  // leave its file there; the platform root is checked as well.
  EXPECT_FALSE(fs::exists(root.Path() + "/pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
  const std::string result = testing::ReadAll(Logs() + "/office-prepare.result.json");
  EXPECT_TRUE(result.starts_with("\xEF\xBB\xBF{\"attempt\":\"")) << result;
  EXPECT_NE(result.find(R"("stage":"installer","exit_code":0,"hresult":0,"win32":0,"core_missing":false})"),
            std::string::npos)
      << result;
  struct stat st{};
  ASSERT_EQ(::stat(Logs().c_str(), &st), 0);
  // With an access list present, the group bits show its mask. The owner's added passage right
  // leaves the mask at rwx, so 0770 still appears.
  EXPECT_EQ(st.st_mode & 0777, 0770u);
  EXPECT_EQ(st.st_uid, 0u);
  int staged = 0;
  for (const auto& e : fs::directory_iterator(launch.install_dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("tarnvex-") && name.ends_with(".exe")) ++staged;
  }
  EXPECT_EQ(staged, 1);
  EXPECT_TRUE(fs::exists(launch.install_dir + "/wintun.dll"));
}

TEST_F(InstallTest, FailuresBecomeOneMessage) {
  if (!platform::testing::IsRoot()) GTEST_SKIP() << "needs root";
  // The engine fails: the installer stage with the unknown reason.
  WriteEngine("#!/bin/sh\necho failed >&2\nexit 1\n");
  // Status 1 sets no Win32 code and the staged engine exists, so none of the specific reasons
  // applies.
  std::string m = Install("repair");
  EXPECT_TRUE(m.starts_with("配置系统服务失败（退出码 1）：网络组件安装未完成，原因尚未确认")) << m;
  EXPECT_NE(m.find("日志：" + Logs() + "/office-repair.err.log"), std::string::npos) << m;
  // The log is emptied when the engine starts, and an engine failure adds no line of the script's
  // own.
  EXPECT_EQ(testing::ReadAll(Logs() + "/office-repair.err.log"), "failed\n");

  // A staged file of the same name with other bytes is never replaced.
  fs::path staged;
  // This installation folder has seen one engine text only, so there is a single staged file to
  // find.
  for (const auto& e : fs::directory_iterator(launch.install_dir)) {
    if (e.path().filename().string().starts_with("tarnvex-")) staged = e.path();
  }
  ASSERT_FALSE(staged.empty());
  // The source is unchanged, so its digest still leads to this name. The script finds the target
  // present, copies nothing and fails when it hashes the target.
  std::ofstream(staged, std::ios::binary | std::ios::trunc) << "other";
  m = Install("repair");
  EXPECT_TRUE(m.starts_with("完整性校验失败（退出码 1）：网络组件完整性校验失败，已停止安装")) << m;
  EXPECT_EQ(testing::ReadAll(staged.string()), "other");
  EXPECT_NE(testing::ReadAll(Logs() + "/office-repair.err.log").find("installed core hash mismatch"),
            std::string::npos);
}

// Two owners' runs: each owner reads the logs of their own runs only (also
// after the other owner's run replaced one of them), passes through the log
// folder without listing it, and keeps that passage after the other's run.
TEST_F(InstallTest, EachOwnerReadsOnlyTheLogsOfTheirOwnRuns) {
  if (!platform::testing::IsRoot()) GTEST_SKIP() << "needs root";
  platform::testing::TestAccount first, second;
  ASSERT_TRUE(first.Ok()) << first.Error();
  ASSERT_TRUE(second.Ok()) << second.Error();
  const std::string a = platform::SidForUid(first.Uid())->String();
  const std::string b = platform::SidForUid(second.Uid())->String();
  // The order matters: the second owner repeats "repair" for "office" after the first, which is
  // the one pair that both use. "prepare" for "office" stays with the first owner.
  for (auto [profile, owner, action] : {std::tuple{"office", a, "prepare"}, {"office", a, "repair"},
                                        {"home", b, "prepare"}, {"office", b, "repair"}}) {
    auto r = elevatedInstall(launch, profile, owner, action);
    ASSERT_TRUE(r) << r.error().Message();
  }
  // Counts how many of the run's three files the account can open, so 3 is full access and 0 none.
  // Opening needs both passage through the log folder and read permission on the file itself.
  auto reads = [&](const platform::testing::TestAccount& who, const std::string& run) {
    int readable = 0;
    for (const char* file : {".out.log", ".err.log", ".result.json"}) {
      const std::string path = Logs() + "/" + run + file;
      readable += who.Run([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC) >= 0 ? 0 : 1; }) == 0;
    }
    return readable;
  };
  auto lists = [&](const platform::testing::TestAccount& who) {
    return who.Run([&] { return ::opendir(Logs().c_str()) != nullptr ? 0 : 1; }) == 0;
  };
  EXPECT_EQ(reads(first, "office-prepare"), 3);
  // The second owner's run deleted these files and made new ones with an entry for that owner
  // only; the first owner's former right went with the old files.
  EXPECT_EQ(reads(first, "office-repair"), 0);
  EXPECT_EQ(reads(first, "home-prepare"), 0);
  EXPECT_EQ(reads(second, "home-prepare"), 3);
  EXPECT_EQ(reads(second, "office-repair"), 3);
  EXPECT_EQ(reads(second, "office-prepare"), 0);
  EXPECT_FALSE(lists(first));
  EXPECT_FALSE(lists(second));
}

// The asking program's answers, as pkexec gives them: a dismissed prompt
// (126) and a refusal (127) read as declined; no authentication agent (127,
// saying so, with or without its own text agent) is told apart; otherwise
// the program ran and its status is returned.
TEST(Elevation, TheAskersAnswers) {
  platform::testing::TestRoot root;
  const std::string asker = root.Path() + "/asker";
  // Each script stands in for the asking program, which receives the program and its arguments as
  // "$@". In the last row it runs them, and the words "authentication agent" on its standard error
  // must not matter because the status is 7, not 127.
  const struct {
    const char* what;
    std::string script;
    std::string want;  // the error's text, or the status
  } cases[] = {
      {"dismissed", "echo 'Error executing command as another user: Request dismissed' >&2; exit 126",
       ErrElevationDeclined().Message()},
      {"not authorized",
       "printf 'Error executing command as another user: Not authorized\n\nThis incident has been reported.\n' >&2; "
       "exit 127",
       ErrElevationDeclined().Message()},
      {"no agent", "echo 'Error executing command as another user: No authentication agent found.' >&2; exit 127",
       ErrElevationNoAgent().Message()},
      {"no text agent",
       "echo 'Error creating textual authentication agent: Error opening current controlling terminal for the "
       "process (/dev/tty): No such device or address' >&2; exit 127",
       ErrElevationNoAgent().Message()},
      {"ran", "echo 'the program says authentication agent' >&2; exec \"$@\"", "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(asker, std::ios::trunc) << "#!/bin/sh\n" << c.script << "\n";
    ::chmod(asker.c_str(), 0755);
    auto r = RunAsking(asker, "/bin/sh", {"-c", "exit 7"}, 60s);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().Message(), c.want);
  }
  // Without an asker the program runs directly.
  auto direct = RunAsking("", "/bin/sh", {"-c", "echo 'No authentication agent found.' >&2; exit 127"}, 60s);
  ASSERT_TRUE(direct);
  // From an asker, this status with these words would mean a missing agent; here it is simply the
  // program's own result.
  EXPECT_EQ(*direct, 127);
}

TEST(Elevation, BoundedRunLeavesASlowProgramRunning) {
  auto quick = RunBounded({"/bin/sh", "-c", "exit 7"}, 10s);
  ASSERT_TRUE(quick);
  EXPECT_EQ(*quick, 7);
  // The program outlives the wait by far, so the call must return with the timeout while it still
  // runs; it is not ended for that.
  auto slow = RunBounded({"/bin/sleep", "5"}, 100ms);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(errors::Is(slow.error(), ErrElevationTimeout()));
  EXPECT_FALSE(RunBounded({"relative"}, 1s));
}

}  // namespace
}  // namespace tarnvex::vpndesktop

namespace tarnvex::vpndesktop {
namespace {

// "prepare" run the way a root desktop runs it: the real engine beside the
// desktop, staged into the platform's installation folder, carries out the
// action through its installer job under the real service manager daemon.
TEST(InstallEngine, PrepareStagesTheEngineAndWritesTheResult) {
  if (!platform::testing::IsRoot()) GTEST_SKIP() << "the installer job runs as LocalSystem";
  platform::testing::TestRoot root;
  InstallLaunch launch;
  launch.desktop_dir = root.Path() + "/desktop";
  launch.install_dir = *vpn::windowsInstallationDirectory();
  const std::string machine = *vpn::WindowsProfileDirectory();
  const std::string vaults = root.Path() + "/Credentials";
  for (const std::string& d : {launch.desktop_dir, launch.install_dir, machine, vaults}) fs::create_directories(d);
  // Modes are set explicitly because those from `create_directories` depend on the umask, and a
  // desktop folder that others may write would be refused.
  for (const std::string& d : {launch.desktop_dir, platform::ProgramFiles(), launch.install_dir,
                               platform::ProgramData(), machine})
    fs::permissions(d, fs::perms(0755));
  // Accounts may create entries here, while the sticky bit keeps them from removing those of
  // others.
  fs::permissions(vaults, fs::perms(01777));
  fs::copy_file(TV_TARNVEX_BIN, launch.desktop_dir + "/tarnvex.exe");
  fs::permissions(launch.desktop_dir + "/tarnvex.exe", fs::perms(0755));
  fs::copy_file(std::string(netif::WintunArtifactPath()), launch.desktop_dir + "/wintun.dll");
  launch.elevate = RunElevated;
  // Must be up before the installation, since the staged engine registers services with it.
  scm::testing::TestDaemon daemon(TV_SCM_DAEMON_BIN, root.Path());
  ASSERT_TRUE(daemon.Started()) << daemon.Started().error().Message();
  platform::testing::TestAccount owner;
  ASSERT_TRUE(owner.Ok()) << owner.Error();
  const std::string sid = platform::SidForUid(owner.Uid())->String();

  const std::string logs = launch.install_dir + "/install-logs/corp-prepare";
  auto prepared = elevatedInstall(launch, "corp", sid, "prepare");
  // On failure both error logs are printed, since the message alone only names a log by its path.
  ASSERT_TRUE(prepared) << prepared.error().Message() << testing::ReadAll(logs + ".err.log")
                        << testing::ReadAll(logs + ".service.err.log");

  // The engine was staged under its digest's name, byte for byte.
  std::string staged;
  for (const auto& e : fs::directory_iterator(launch.install_dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("tarnvex-") && name.ends_with(".exe")) staged = e.path().string();
  }
  ASSERT_FALSE(staged.empty());
  EXPECT_EQ(testing::ReadAll(staged), testing::ReadAll(launch.desktop_dir + "/tarnvex.exe"));
  const std::string result = testing::ReadAll(logs + ".result.json");
  EXPECT_TRUE(result.starts_with("\xEF\xBB\xBF{\"attempt\":\"")) << result;
  EXPECT_NE(result.find(R"("stage":"installer","exit_code":0,"hresult":0,"win32":0,"core_missing":false})"),
            std::string::npos)
      << result;

  // What the preparation leaves: the prepared record and the profile's two
  // services, run from the staged engine; the one-shot job is gone.
  EXPECT_TRUE(fs::exists(launch.install_dir + "/corp.prepared"));
  auto services = daemon.Connect();
  ASSERT_TRUE(services) << services.error().Message();
  for (const char* name : {"SolvenorVPN-corp", "SolvenorVPNEngine-corp"}) {
    auto svc = (*services)->OpenService(name);
    ASSERT_TRUE(svc) << name;
    auto config = (*svc)->QueryConfig();
    ASSERT_TRUE(config);
    // The staged path is quoted because it may contain spaces, and the blank after it separates
    // the engine's arguments.
    EXPECT_TRUE(config->BinaryPathName.starts_with("\"" + staged + "\" ")) << config->BinaryPathName;
    (void)scm::testing::StopAndWait(**svc, 60s);
  }
  EXPECT_FALSE((*services)->OpenService("SolvenorVPNInstaller-corp"));
}

}  // namespace
}  // namespace tarnvex::vpndesktop
