/*
 * Drives the engine checks against small shell scripts written to the engine's path inside a
 * temporary root. The fixture creates that root and Engine writes a script there, which the code
 * under test then really starts through RunProgram. The tests cover which answers are accepted,
 * that a refused file is not executed, that a hanging program ends at its deadline, and which
 * state files count as ids.
 */
#include "internal/wgclient/desktop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/platform/testing.h"
#include "internal/wgclient/files.h"

namespace tarnvex::wgclient {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// These texts repeat the constants of the source, which are private to it, so a change of wording
// has to be made in both places.
constexpr std::string_view kNoProtected = "需先由管理员安装支持 WireGuard 的受保护组件；不会提升下载目录中的程序";
constexpr std::string_view kNoSupport = "已安装保护组件尚不支持 WireGuard；请更新网络组件安装入口";
constexpr std::string_view kNoRouteEdit =
    "WireGuard 网络组件尚不支持编辑路由，请更新受保护组件后重试；现有连接未修改";

class EngineProbe : public ::testing::Test {
 protected:
  // Skipping here leaves root_ null, which is harmless because the test body does not run after a
  // skip in SetUp.
  void SetUp() override {
    if (!platform::testing::IsRoot()) GTEST_SKIP() << "needs root";
    root_ = std::make_unique<platform::testing::TestRoot>();
  }

  // A stand-in engine at the fixed path that prints `out` and exits `code`.
  void Engine(const std::string& out, int code = 0) {
    const std::string path = EnginePath();
    fs::create_directories(fs::path(path).parent_path());
    // Sets each folder between the engine and the root to 0755, so the result does not depend on
    // the umask.
    for (fs::path p = fs::path(path).parent_path(); p.string().size() > root_->Path().size(); p = p.parent_path())
      fs::permissions(p, fs::perms(0755));
    // The script exits 9 for other arguments, which proves the exact command was sent. The answer
    // sits in single quotes, so it must not contain one.
    std::ofstream(path) << "#!/bin/sh\n[ \"$1 $2\" = \"wireguard capability\" ] || exit 9\nprintf '%s' '" << out
                        << "'\nexit " << code << "\n";
    fs::permissions(path, fs::perms(0755));
  }

  std::chrono::steady_clock::time_point Deadline() { return std::chrono::steady_clock::now() + 5s; }

  std::unique_ptr<platform::testing::TestRoot> root_;
  std::stop_source stop_;
};

TEST_F(EngineProbe, CapabilityAnswers) {
  const std::string full = R"({"schema":"corvane.wireguard-helper/v1","supported":true,"route_edit":true,"route_edit_api":2,"extra":1})";
  // The oversized case pads a valid answer with spaces, which JSON permits, so only the 1024 byte
  // bound can refuse it.
  const struct {
    std::string name, out;
    int code;
    std::string_view probe, route;  // empty: accepted
  } cases[] = {
      {"full support", full, 0, "", ""},
      {"route edit level 1", R"({"schema":"corvane.wireguard-helper/v1","supported":true,"route_edit":true,"route_edit_api":1})",
       0, "", kNoRouteEdit},
      {"no route edit", R"({"schema":"corvane.wireguard-helper/v1","supported":true})", 0, "", kNoRouteEdit},
      {"other schema", R"({"schema":"corvane.openvpn-helper/v1","supported":true,"route_edit":true,"route_edit_api":2})",
       0, kNoSupport, kNoRouteEdit},
      {"not supported", R"({"schema":"corvane.wireguard-helper/v1","supported":false})", 0, kNoSupport, kNoRouteEdit},
      {"non-zero exit", full, 3, kNoSupport, kNoRouteEdit},
      {"not an object", "[1]", 0, kNoSupport, kNoRouteEdit},
      {"over 1024 bytes", full + std::string(1024, ' '), 0, kNoSupport, kNoRouteEdit},
  };
  for (const auto& c : cases) {
    Engine(c.out, c.code);
    auto probe = ProbeHelper(stop_.get_token(), Deadline());
    // The route check runs even where the probe fails, to show that it does not rely on an earlier
    // ProbeHelper call.
    auto route = CheckRouteHelper(stop_.get_token(), Deadline(), EnginePath());
    if (c.probe.empty()) {
      ASSERT_TRUE(probe) << c.name << ": " << probe.error().Message();
      EXPECT_EQ(*probe, EnginePath());
    } else {
      ASSERT_FALSE(probe) << c.name;
      EXPECT_EQ(probe.error().Message(), c.probe) << c.name;
    }
    if (c.route.empty()) {
      EXPECT_TRUE(route) << c.name << ": " << route.error().Message();
    } else {
      ASSERT_FALSE(route) << c.name;
      EXPECT_EQ(route.error().Message(), c.route) << c.name;
    }
  }
}

TEST_F(EngineProbe, UnprotectedOrMissingEngineIsNeverRun) {
  auto missing = ProbeHelper(stop_.get_token(), Deadline());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), kNoProtected);

  // An engine another account owns: refused before it runs (it would leave
  // a mark).
  Engine("{}");
  const std::string mark = root_->Path() + "/ran";
  // Rewriting the file keeps its 0755 mode, so after the chown the owner is the one thing that can
  // cause the refusal.
  std::ofstream(EnginePath()) << "#!/bin/sh\ntouch '" << mark << "'\n";
  ASSERT_EQ(::chown(EnginePath().c_str(), 4242, 4242), 0);
  auto foreign = ProbeHelper(stop_.get_token(), Deadline());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Message(), kNoProtected);
  EXPECT_FALSE(CheckRouteHelper(stop_.get_token(), Deadline(), EnginePath()));
  EXPECT_FALSE(fs::exists(mark));
}

TEST_F(EngineProbe, HangingEngineEndsAtTheDeadline) {
  Engine("");
  // exec replaces the shell with sleep, so the kill reaches the sleeping process itself and leaves
  // no orphan.
  std::ofstream(EnginePath()) << "#!/bin/sh\nexec sleep 600\n";
  auto r = RunProgram(stop_.get_token(), std::chrono::steady_clock::now() + 200ms, EnginePath(), {}, 16);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "program run timed out");
}

TEST_F(EngineProbe, ListIDs) {
  EXPECT_TRUE(ListIDs().empty());  // no state folder
  fs::create_directories(StateDir());
  EXPECT_TRUE(ListIDs().empty());
  // Only the first two names qualify. The others have a further suffix, an upper-case digit, ten
  // digits instead of twelve or no prefix. The b file is created before a, so the expected order
  // also checks the sort.
  for (const char* name : {"wg-00000000000b.json", "wg-00000000000a.json", "wg-00000000000c.json.intent",
                           "wg-00000000000D.json", "wg-0000000000.json", "wg-00000000000e.json.retired", "x.json"})
    std::ofstream(StateDir() + "/" + name) << "{}";
  EXPECT_EQ(ListIDs(), (std::vector<std::string>{"wg-00000000000a", "wg-00000000000b"}));
}

}  // namespace
}  // namespace tarnvex::wgclient
