// The checks the installation, enrollment, repair and removal steps share:
// registered command lines, the readiness check's one repair, the start
// failure guidance and the protected record write.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/errors/testing.h"
#include "internal/platform/testing.h"
#include "internal/scm/scm.h"
#include "internal/vpn/enrollment_service.h"
#include "internal/vpn/install_prepare.h"
#include "internal/vpn/install_removal.h"
#include "internal/vpn/install_repair.h"
#include "internal/vpn/install_steps.h"
#include "internal/profile/installed_profile.h"
#include "internal/vpn/prepared_manager.h"
#include "internal/vpn/service_testing.h"

namespace tarnvex::vpn {
namespace {

namespace fs = std::filesystem;
using errors::testing::Message;

// An ordinary account; the wrong owner in the cases below differs from it in the last digit only.
constexpr char kOwner[] = "S-1-5-21-1-2-3-1000";

// A platform root with a trusted engine executable in the installation folder.
class InstalledImage : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp at once and the test body does not run, so root_ may stay null without
    // being used.
    if (!platform::testing::IsRoot()) GTEST_SKIP() << "trusted installation folders need root";
    // Made before the installation folder is asked for, since that folder has to lie inside this
    // root.
    root_ = std::make_unique<platform::testing::TestRoot>();
    install_ = *windowsInstallationDirectory();
    fs::create_directories(install_);
    // Walks from the installation folder up to the root, leaving the root itself alone, and sets
    // each mode outright so that the umask has no say. It ends only because install_ lies below
    // the root.
    for (std::string d = install_; d != root_->Path(); d = fs::path(d).parent_path().string())
      fs::permissions(d, fs::perms(0755));
    exe_ = install_ + "/tarnvex.exe";
    // The text is never run; the file just has to exist. The temporary stream closes at the end of
    // the statement, before the mode is set.
    std::ofstream(exe_) << "engine";
    fs::permissions(exe_, fs::perms(0755));
  }
  std::unique_ptr<platform::testing::TestRoot> root_;
  std::string install_, exe_;
};

TEST_F(InstalledImage, EnrollmentCommandLines) {
  const std::string tail = " _windows-service --kind enrollment --profile corp --owner-sid " + std::string(kOwner);
  // A real file, so that its refusal comes from the folder check and not from a missing path.
  const std::string outside = root_->Path() + "/tarnvex.exe";
  std::ofstream(outside) << "engine";
  struct Case {
    std::string line, error;
  };
  // Each refused line changes one thing in the accepted one. An extra argument makes nine and
  // fails on the count; another kind or owner keeps eight and fails on the comparison. The ".."
  // path cleans to a place beside the folder, and the last line names the folder itself.
  for (const Case& c : std::vector<Case>{
           {"\"" + exe_ + "\"" + tail, "ok"},
           {"\"" + exe_ + "\"" + tail + " --auto-up", "unexpected enrollment command"},
           {"\"" + exe_ + "\" _windows-service --kind bootstrap --profile corp --owner-sid " + kOwner,
            "enrollment Owner/profile binding differs"},
           {"\"" + exe_ + "\"" + " _windows-service --kind enrollment --profile corp --owner-sid S-1-5-21-1-2-3-1001",
            "enrollment Owner/profile binding differs"},
           {"\"" + outside + "\"" + tail, "enrollment image is outside protected installation"},
           {"\"" + install_ + "/../tarnvex.exe\"" + tail, "enrollment image is outside protected installation"},
           {"\"" + install_ + "\"" + tail, "enrollment image is outside protected installation"},
       })
    EXPECT_EQ(Message(validateWindowsEnrollmentCommand(c.line, "corp", kOwner)), c.error) << c.line;
  // An image inside the folder that anyone may replace is not trusted.
  ::chmod(exe_.c_str(), 0777);
  // The same line was accepted above and only the mode has changed, so the file is examined on
  // each call.
  EXPECT_EQ(Message(validateWindowsEnrollmentCommand("\"" + exe_ + "\"" + tail, "corp", kOwner)),
            "installed file writable by non-administrator");
}

TEST_F(InstalledImage, ServiceCommandLinesOfRepairAndRemoval) {
  const std::string manager = "\"" + exe_ + "\" _windows-service --kind manager --profile corp";
  const std::string engine = "\"" + exe_ + "\" _windows-service --kind engine --profile corp";
  struct Case {
    std::string line, kind, error;
  };
  // The option --auto-up is accepted once and for the manager only. The doubled space and the
  // missing opening quote show that the text itself has to match, not just the arguments it splits
  // into. The last line has the right form and fails later, on the missing file.
  for (const Case& c : std::vector<Case>{
           {manager, "manager", "ok"},
           {manager + " --auto-up", "manager", "ok"},
           {engine, "engine", "ok"},
           {engine + " --auto-up", "engine", "unexpected VPN service command"},
           {manager + " --auto-up --auto-up", "manager", "unexpected VPN service command"},
           {"\"" + exe_ + "\" _windows-service --kind manager  --profile corp", "manager", "unexpected VPN service command"},
           {exe_ + "\" _windows-service --kind manager --profile corp", "manager", "unexpected VPN service command"},
           {"\"" + exe_ + "\" _windows-service --kind manager --profile other", "manager", "unexpected VPN service command"},
           {"\"" + exe_ + "\" _windows-service --kind enrollment --profile corp", "engine", "unexpected VPN service command"},
           {"\"" + install_ + "/gone.exe\" _windows-service --kind engine --profile corp", "engine",
            "installed path missing or linked"},
       })
    EXPECT_EQ(Message(validateRepairServiceCommand(c.line, "corp", c.kind)), c.error) << c.line;
}

TEST(InstallChecksTest, StartFailureGuidance) {
  // A start that succeeded passes through without guidance.
  EXPECT_EQ(Message(windowsEnrollmentStartFailure({})), "ok");
  auto virus = windowsEnrollmentStartFailure(errors::Fail(scm::WinError(scm::kErrVirusInfected)));
  ASSERT_FALSE(virus);
  EXPECT_EQ(virus.error().Message(),
            "Windows 报告申请组件被安全软件拦截，已停止自动恢复；请核对检测记录和官方安装包，保留原连接和身份：" +
                scm::WinError(scm::kErrVirusInfected).Message());
  // The guidance wraps the failure and keeps its code, so callers can still branch on it.
  EXPECT_EQ(virus.error().WinCode(), scm::kErrVirusInfected);
  // Code 226 gets the same security software guidance as kErrVirusInfected, while the timeout
  // below gets the general text.
  auto removed = windowsEnrollmentStartFailure(errors::Fail(scm::WinError(226)));
  EXPECT_TRUE(removed.error().Message().starts_with("Windows 报告申请组件被安全软件拦截"));
  auto other = windowsEnrollmentStartFailure(errors::Fail(scm::WinError(scm::kErrServiceRequestTimeout)));
  EXPECT_TRUE(other.error().Message().starts_with("本机申请服务未能启动，已停止自动恢复；"));
  EXPECT_EQ(other.error().WinCode(), scm::kErrServiceRequestTimeout);
}

TEST(InstallChecksTest, ReadinessRepairsOnceAndOnlyWhatItCanDiagnose) {
  // Wrapped once, so the predicate must find the condition inside the chain, as it would in a real
  // dial error.
  const Error missing = errors::Wrap("dial", ErrWindowsEnrollmentNotRunning());
  auto repairable = [](const Error& e) { return errors::Is(e, ErrWindowsEnrollmentNotRunning()); };
  // `probes` holds the answers in the order they are asked for, and its length is also the number
  // of probes expected.
  struct Case {
    std::vector<Result<void>> probes;
    Result<void> repair;
    int want_repairs;
    std::string error;
  };
  // In turn: healthy at once; healthy after the repair; a failure the repair is not meant for,
  // returned untouched; a repair that fails, after which no second probe is made; and a failure
  // that outlasts the one repair.
  const std::vector<Case> cases = {
      {{Result<void>{}}, {}, 0, "ok"},
      {{errors::Fail(missing), Result<void>{}}, {}, 1, "ok"},
      {{errors::Fail(errors::New("other identity"))}, {}, 0, "other identity"},
      {{errors::Fail(missing)}, errors::Fail(errors::New("will not stop")), 1, "will not stop"},
      {{errors::Fail(missing), errors::Fail(missing)},
       {},
       1,
       "申请服务自动恢复后仍未通过检查，已停止重试；请保留原申请并检查组件与安装日志：" + missing.Message()},
  };
  for (const auto& c : cases) {
    std::size_t probes = 0;
    int repairs = 0;
    // at() throws on a probe beyond the script, and the count checked below catches one too few.
    auto r = checkEnrollmentReadiness([&] { return c.probes.at(probes++); },
                                      [&] {
                                        ++repairs;
                                        return c.repair;
                                      },
                                      repairable);
    EXPECT_EQ(Message(r), c.error);
    EXPECT_EQ(repairs, c.want_repairs);
    EXPECT_EQ(probes, c.probes.size());
    // Only the last case gets here: its message is replaced by guidance, yet the cause must still
    // be found inside.
    if (!r && c.probes.size() == 2) {
      EXPECT_TRUE(errors::Is(r.error(), ErrWindowsEnrollmentNotRunning()));
    }
  }
}

TEST_F(InstalledImage, ProtectedRecordsReplaceWholeAndLeaveNoTemporary) {
  const std::string path = install_ + "/corp.prepared";
  // An existing record makes this a replacement rather than a first write.
  std::ofstream(path) << "old";
  ASSERT_EQ(Message(writeWindowsProtectedRecord(path, "new")), "ok");
  EXPECT_EQ(testing::ReadText(path), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u);  // nobody but LocalSystem and Administrators
  // The temporary is made beside its target, so a leftover would show up in this folder.
  for (const auto& e : fs::directory_iterator(install_))
    EXPECT_FALSE(e.path().filename().string().starts_with(".intent-")) << e.path();
  // A folder that does not exist leaves the target as it was.
  EXPECT_NE(Message(writeWindowsProtectedRecord(install_ + "/missing/corp.prepared", "x")), "ok");
  // A capital letter and a path separator are both refused by the profile check, before there is a
  // path to use.
  EXPECT_EQ(Message(windowsPreparationPath("Corp")), "invalid prepared profile");
  EXPECT_EQ(Message(windowsPreparationPath("corp/../x")), "invalid prepared profile");
}

// A service that reports `before` until it gets a control, which answers
// `control`, and `after` from then on.
class ScriptedService : public scm::Service {
 public:
  // The state follows from the number of controls received and not from time, so removal can be
  // tested without a real service changing state.
  ScriptedService(scm::State before, Result<void> control, scm::State after)
      : before_(before), control_(std::move(control)), after_(after) {}
  const std::string& Name() const override { return name_; }
  Result<scm::Config> QueryConfig() override { return scm::Config{}; }
  Result<void> ChangeConfig(const scm::Config&) override { return {}; }
  Result<void> Start() override { return {}; }
  Result<scm::Status> SendControl(scm::Control) override {
    // Counted before the answer is chosen, so a refused control counts too and also moves the
    // service to `after_`.
    ++controls;
    if (!control_) return errors::Fail(control_.error());
    return scm::Status{.state = after_};
  }
  Result<scm::Status> QueryStatus() override { return scm::Status{.state = controls ? after_ : before_}; }
  Result<void> Delete() override {
    deleted = true;
    return {};
  }
  Result<void> Close() override { return {}; }
  int controls = 0;
  bool deleted = false;

 private:
  std::string name_ = "SolvenorVPN-corp";
  scm::State before_;
  Result<void> control_;
  scm::State after_;
};

TEST(InstallChecksTest, RemovalStopsWhatRunsAndToleratesAServiceAlreadyGone) {
  using scm::State;
  const Error not_active = scm::WinError(scm::kErrServiceNotActive);
  const Error busy = scm::WinError(scm::kErrServiceCannotAcceptCtrl);
  struct Case {
    std::string name;
    State before;
    Result<void> control;
    State after;
    std::string error;
    int controls;
    bool deleted;
  };
  // The stopped service would answer a control with an error, so its ok shows that none was sent.
  // The refusing one keeps running and must not be deleted, and the caller gets its own error
  // back.
  const std::vector<Case> cases = {
      {"running", State::kRunning, {}, State::kStopped, "ok", 1, true},
      // Stopped on its own between the status query and the control.
      {"gone-meanwhile", State::kRunning, errors::Fail(not_active), State::kStopped, "ok", 1, true},
      {"stopped", State::kStopped, errors::Fail(busy), State::kStopped, "ok", 0, true},
      {"refusing", State::kRunning, errors::Fail(busy), State::kRunning, busy.Message(), 1, false},
  };
  for (const Case& c : cases) {
    ScriptedService svc(c.before, c.control, c.after);
    EXPECT_EQ(Message(stopAndDeleteProfileService(svc)), c.error) << c.name;
    EXPECT_EQ(svc.controls, c.controls) << c.name;
    EXPECT_EQ(svc.deleted, c.deleted) << c.name;
  }
}

TEST_F(InstalledImage, InstalledFilesAppearWholeAndOnlyOnce) {
  const std::string path = install_ + "/corp-peer.cbor";
  ASSERT_EQ(Message(writeWindowsInstalledFileOnce(path, "pin", "D:P(A;;FA;;;SY)(A;;FA;;;BA)")), "ok");
  EXPECT_EQ(testing::ReadText(path), "pin");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u);  // nobody but LocalSystem and Administrators
  // Unlike the protected record above, a second write must fail and leave the first content.
  // EEXIST lets a caller tell this from other failures.
  auto again = writeWindowsInstalledFileOnce(path, "other", "D:P(A;;FA;;;SY)(A;;FA;;;BA)");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Errno(), EEXIST);
  EXPECT_EQ(testing::ReadText(path), "pin");
  // Looked at after the refused write too, so neither outcome may leave its temporary behind.
  for (const auto& e : fs::directory_iterator(install_))
    EXPECT_FALSE(e.path().filename().string().starts_with(".install-")) << e.path();
}

}  // namespace
}  // namespace tarnvex::vpn
