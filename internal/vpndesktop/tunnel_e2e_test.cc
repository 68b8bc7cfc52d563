// The desktop's connection list, connect and disconnect, traffic and route
// table against a real tunnel: the profile's manager and engine run under
// the service manager daemon in the client namespace of the tunnel fixture,
// the App reaches the manager over its real control pipe, and its adapter
// counters and route commands are read inside that namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "internal/netif/testing.h"
#include "internal/vpn/tunnel_testing.h"
#include "internal/vpndesktop/app.h"
#include "internal/vpndesktop/testing/managers.h"

namespace tarnvex::vpndesktop {
namespace {

using namespace std::chrono_literals;

// A monotonic clock moved by hand.
class MonoClock {
 public:
  std::chrono::steady_clock::time_point Now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
};

class DesktopTunnel : public vpn::testing::TunnelFixture {
 protected:
  void SetUp() override {
    SetUpTunnel({.tarnvex_bin = TV_TARNVEX_BIN, .scm_bin = TV_SCM_DAEMON_BIN});
    if (IsSkipped() || HasFatalFailure()) return;
    Seams defaults;
    setConnectionDefaults(defaults);
    Seams seams;
    // The real pipe, settings requests and listing of the installation
    // folder; the adapter and the route table are the client namespace's.
    seams.installedProfiles = installedProfiles;
    seams.control = [this, real = defaults.control](std::string_view pipe, std::string_view event) {
      if (event == "up") {
        ups_.fetch_add(1);
        std::unique_lock lock(gate_mu_);
        gate_cv_.wait(lock, [this] { return !hold_up_; });
      }
      return real(pipe, event);
    };
    seams.interfaceCounters = [this, real = defaults.interfaceCounters](std::string_view adapter) {
      Result<std::pair<std::uint64_t, std::uint64_t>> got = errors::Fail(errors::New("not run"));
      InClient([&] { got = real(adapter); });
      return got;
    };
    seams.routeCommand = [this, real = defaults.routeCommand](std::stop_token stop, const std::string& program,
                                                              const std::vector<std::string>& args) {
      Result<std::string> got = errors::Fail(errors::New("not run"));
      InClient([&] { got = real(stop, program, args); });
      return got;
    };
    seams.monotonic = [this] { return mono_.Now(); };
    app_ = std::make_unique<testing::UnlockedApp>(std::move(seams));
  }

  void TearDown() override {
    app_.reset();
    TunnelFixture::TearDown();
  }

  // The one row of the list.
  Connection Row() {
    auto list = app_->app().Connections();
    if (!list || list->size() != 1) {
      ADD_FAILURE() << (list ? "rows: " + std::to_string(list->size()) : list.error().Message());
      return {};
    }
    return (*list)[0];
  }

  // Polls the list until the row's state is `state`; every state seen on
  // the way is added to `seen` once.
  Connection RowIn(const std::string& state, std::vector<std::string>& seen) {
    Connection row;
    WaitFor([&] {
      row = Row();
      if (seen.empty() || seen.back() != row.status.State) seen.push_back(row.status.State);
      return row.status.State == state;
    });
    return row;
  }

  std::vector<RouteRow> Routes() {
    auto snap = app_->app().ListRoutes("");
    EXPECT_TRUE(snap) << snap.error().Message();
    if (!snap || !snap->rows) return {};
    EXPECT_FALSE(snap->partial) << (snap->warnings && !snap->warnings->empty() ? snap->warnings->front() : "");
    return *snap->rows;
  }

  static std::optional<RouteRow> Find(const std::vector<RouteRow>& rows, const std::string& dst) {
    for (const auto& r : rows)
      if (r.destination == dst) return r;
    return std::nullopt;
  }

  MonoClock mono_;
  std::atomic<int> ups_{0};
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool hold_up_ = false;
  std::unique_ptr<testing::UnlockedApp> app_;
};

TEST_F(DesktopTunnel, ConnectTrafficRoutesAndDisconnect) {
  std::vector<std::string> states;
  Connection row = RowIn("down", states);
  EXPECT_EQ(row.profile.id, "corp");
  EXPECT_TRUE(row.available) << row.error;
  EXPECT_TRUE(row.installed);
  EXPECT_EQ(row.traffic, Traffic{});
  // The installed allocation came with get-config.
  ASSERT_TRUE(row.policy_status);
  EXPECT_EQ(row.policy_status->stage, "installed-disconnected");
  ASSERT_TRUE(row.network_policy);

  // Two "up" calls at once: the second is refused while the first waits for
  // the manager, which is asked only once.
  {
    std::lock_guard lock(gate_mu_);
    hold_up_ = true;
  }
  auto first = std::async(std::launch::async, [&] { return app_->app().ChangeConnection("corp", "up"); });
  ASSERT_TRUE(WaitFor([&] { return ups_.load() == 1; }, 30s));
  auto second = app_->app().ChangeConnection("corp", "up");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "此连接正在处理，请稍候");
  {
    std::lock_guard lock(gate_mu_);
    hold_up_ = false;
  }
  gate_cv_.notify_all();
  auto up = first.get();
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(ups_.load(), 1);
  EXPECT_TRUE(up->State == "connecting" || up->State == "connected") << up->State;

  row = RowIn("connected", states);
  ASSERT_EQ(row.status.State, "connected") << row.status.LastError;
  EXPECT_EQ(states.front(), "down");
  for (const auto& s : states) EXPECT_TRUE(s == "down" || s == "connecting" || s == "connected") << s;
  const std::string device = row.status.Device;
  EXPECT_EQ(device, "Solvenor-corp");

  // Traffic: the first sample has no rate; real traffic and 3 s on the
  // injected clock later the second has one.
  const Traffic before = Row().traffic;
  ASSERT_TRUE(before.available) << before.reason;
  EXPECT_EQ(before.source, "local-virtual-interface");
  EXPECT_FALSE(before.rate_ready);
  constexpr std::size_t kBytes = 64 * 1024;
  ASSERT_EQ(TcpEcho(kBytes), kBytes);
  mono_.Advance(3s);
  const Traffic after = Row().traffic;
  ASSERT_TRUE(after.rate_ready) << after.reason;
  const std::uint64_t rx = after.rx_bytes - before.rx_bytes;
  const std::uint64_t tx = after.tx_bytes - before.tx_bytes;
  EXPECT_GE(rx, kBytes);
  EXPECT_GE(tx, kBytes);
  EXPECT_DOUBLE_EQ(after.rx_rate.value, static_cast<double>(rx) / 3);
  EXPECT_DOUBLE_EQ(after.tx_rate.value, static_cast<double>(tx) / 3);

  // The route table: the profile's route is installed on its adapter and
  // owned by it; deleted from the table, it is configured but not installed.
  auto owned = Find(Routes(), "10.20.0.0/24");
  ASSERT_TRUE(owned);
  EXPECT_EQ(owned->kind, "system");
  EXPECT_EQ(owned->state, "installed");
  EXPECT_EQ(owned->interface, device);
  EXPECT_EQ(owned->profile, "corp");
  EXPECT_EQ(owned->protocol, "native");
  ASSERT_TRUE(netif::testing::Quiet({routeProgram(), "-n", ns_client_, "route", "del", "10.20.0.0/24"}));
  auto missing = Find(Routes(), "10.20.0.0/24");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind, "configured");
  EXPECT_EQ(missing->state, "not-installed");
  EXPECT_EQ(missing->interface, device);
  EXPECT_EQ(missing->profile, "corp");

  // Disconnect: back to down, without traffic.
  auto down = app_->app().ChangeConnection("corp", "down");
  EXPECT_TRUE(down) << down.error().Message();
  row = RowIn("down", states);
  EXPECT_EQ(row.status.State, "down");
  EXPECT_EQ(row.traffic, Traffic{});
  for (const auto& s : states) {
    EXPECT_TRUE(s == "down" || s == "connecting" || s == "connected" || s == "stopping") << s;
  }

  auto events = app_->Events();
  for (const char* want : {"connection-up/corp/request-accepted", "connection-down/corp/request-accepted",
                           "connection-state/corp/down", "session-established/corp/connected"}) {
    EXPECT_NE(std::find(events.begin(), events.end(), want), events.end()) << want;
  }
}

}  // namespace
}  // namespace tarnvex::vpndesktop
