/*
 * Checks the route table in three stages: parsing the JSON listings into rows and interface names,
 * matching those rows to connections, and the ListRoutes call that joins both. The annotation
 * cases use small builders for connections and system rows and pass them straight to
 * annotateRoutes. The ListRoutes cases go through an App whose command runner answers from a map,
 * and a test edits that map between calls to make a command fail or return other routes. The last
 * test leaves the fakes aside and runs the real command runner on small system programs.
 */
#include <gtest/gtest.h>

#include "internal/codec/json.h"
#include "internal/vpndesktop/app.h"
#include "internal/vpndesktop/testing/managers.h"

namespace tarnvex::vpndesktop {
namespace {

using testing::ConfirmedSettings;
using testing::ConfirmedStatus;
using testing::FakeManagers;
using testing::UnlockedApp;

// Kernel name, index and alias. The parser shows the alias where there is one and the kernel name
// where it is empty, as for eth0.
const std::vector<InterfaceName> kNames = {{"eth0", 2, ""}, {"solv-1a2b3c4d5e", 7, "Solvenor-office"}};

TEST(RouteTable, ParsesTheKernelListing) {
  // A list, a byte-order mark, a host route, a default route and a route
  // whose destination does not parse.
  auto rows = parseSystemRoutes(
      "\xEF\xBB\xBF [{\"dst\":\"default\",\"gateway\":\"192.0.2.1\",\"dev\":\"eth0\",\"metric\":100},"
      "{\"dst\":\"10.1.0.0/16\",\"dev\":\"solv-1a2b3c4d5e\",\"scope\":\"link\"},"
      "{\"dst\":\"10.255.0.1\",\"dev\":\"solv-1a2b3c4d5e\"},{\"dst\":\"nonsense\",\"dev\":\"eth0\"}]\n",
      false, kNames);
  ASSERT_TRUE(rows) << rows.error().Message();
  // Four entries give three rows: the destination that does not parse drops its own entry and the
  // list still succeeds.
  ASSERT_EQ(rows->size(), 3u);
  // Pins the exact text the window receives, field order included. The table value is the
  // interface index 2 as a string, and fields without a value, such as the profile, are left out.
  EXPECT_EQ(*codec::EncodeJSON((*rows)[0]),
            R"({"destination":"0.0.0.0/0","gateway":"192.0.2.1","interface":"eth0","table":"2","metric":100,)"
            R"("kind":"system","state":"installed","conflict":false})");
  EXPECT_EQ((*rows)[1].interface, "Solvenor-office") << "the long name for the kernel name";
  EXPECT_EQ((*rows)[1].table, "7");
  // A bare address becomes a prefix of full length, so a lookup by destination has to use the /32
  // form.
  EXPECT_EQ((*rows)[2].destination, "10.255.0.1/32");

  // One object instead of a list; IPv6 defaults and host routes.
  auto single = parseSystemRoutes(R"({"dst":"default","dev":"eth0"})", true, kNames);
  ASSERT_TRUE(single);
  ASSERT_EQ(single->size(), 1u);
  EXPECT_EQ((*single)[0].destination, "::/0");
  // The byte-order mark and the space are skipped before parsing, so the complaint is about the 5,
  // which is neither a list nor an object. Empty text has an error of its own.
  EXPECT_EQ(parseSystemRoutes("\xEF\xBB\xBF 5", false, kNames).error().Message(), "route response is not a list");
  EXPECT_EQ(parseSystemRoutes("", false, kNames).error().Message(), "empty route response");

  auto names = parseLinkNames(
      R"([{"ifindex":1,"ifname":"lo"},{"ifindex":7,"ifname":"solv-1a2b3c4d5e","ifalias":"Solvenor-office"},)"
      R"({"ifindex":9,"ifname":"solv-x","altnames":["Solvenor-home"]}])");
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 3u);
  EXPECT_EQ((*names)[1].alias, "Solvenor-office");
  // This link has no ifalias, so its altnames entry supplies the alias.
  EXPECT_EQ((*names)[2].alias, "Solvenor-home");
}

// Builds a reachable connection whose state replaces the one in the confirmed status. With no
// selected prefixes client_routes stays unset, which differs from a selection that is present but
// empty.
Connection Tunnel(const std::string& id, const std::string& state, std::vector<std::string> selected = {}) {
  Connection c;
  c.profile = {.id = id, .name = "Tunnel " + id};
  c.available = true;
  c.status = ConfirmedStatus(id);
  c.status.State = state;
  c.network_policy = ConfirmedSettings().network_policy;
  if (!selected.empty()) {
    c.client_routes.emplace();
    // The prefixes must be valid, since the parse result is dereferenced directly.
    for (const auto& s : selected) c.client_routes->routes.push_back(*codec::IPPrefix::Parse(s));
  }
  return c;
}

RouteRow System(const std::string& dst, const std::string& dev) {
  return RouteRow{.destination = dst, .interface = dev, .kind = "system", .state = "installed"};
}

// Returns the first match, or null. The pointer leads into the given vector, so it holds only
// while that vector lives unchanged.
const RouteRow* Find(const std::vector<RouteRow>& rows, const std::string& dst, const std::string& kind) {
  for (const auto& r : rows) {
    if (r.destination == dst && r.kind == kind) return &r;
  }
  return nullptr;
}

TEST(RouteTable, OwnersConfiguredRowsAndOverlapLabels) {
  // The tunnel's /16 is installed, its other route and peer route are not;
  // another interface has a more specific /24 and the same /16.
  const std::vector<Connection> conns = {Tunnel("office", "connected", {"10.1.0.0/16", "10.2.0.0/16"})};
  auto rows = annotateRoutes({System("10.1.0.0/16", "Solvenor-office"), System("10.1.2.0/24", "eth1"),
                              System("192.0.2.0/24", "eth0")},
                             conns);
  const RouteRow* owned = Find(rows, "10.1.0.0/16", "system");
  ASSERT_TRUE(owned);
  EXPECT_EQ(owned->profile, "office");
  EXPECT_EQ(owned->protocol, "native");
  EXPECT_EQ(owned->relation, "covered");
  EXPECT_EQ(owned->detail, "系统/其他软件 · eth1 的 10.1.2.0/24 更具体，可优先处理其中部分地址，不是同网段冲突");
  const RouteRow* specific = Find(rows, "10.1.2.0/24", "system");
  EXPECT_EQ(specific->relation, "more-specific");
  EXPECT_EQ(specific->detail, "包含在 Tunnel office 的 10.1.0.0/16 内；通常优先匹配本条更具体路由，不是同网段冲突");
  // Selected for the tunnel but absent from the system rows, so annotation adds a row of kind
  // "configured" that names the interface it belongs to.
  const RouteRow* missing = Find(rows, "10.2.0.0/16", "configured");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->state, "not-installed");
  EXPECT_EQ(missing->interface, "Solvenor-office");
  EXPECT_TRUE(Find(rows, "10.255.0.1/32", "configured")) << "the peer's host route is expected too";
  EXPECT_FALSE(Find(rows, "10.1.0.0/16", "configured")) << "installed routes are not repeated";
  // Owned rows before unowned ones, then by destination.
  EXPECT_EQ(rows.back().destination, "192.0.2.0/24");

  // Disconnected: the configured rows say so.
  auto down = annotateRoutes({}, {Tunnel("office", "down", {"10.1.0.0/16"})});
  // One row for the selected prefix and one for the peer's host route, although no system row was
  // given.
  ASSERT_EQ(down.size(), 2u);
  EXPECT_EQ(down[0].state, "disconnected");

  // The same prefix from the tunnel and another interface: both conflict and
  // sort first.
  auto same = annotateRoutes({System("192.0.2.0/24", "eth0"), System("10.1.0.0/16", "eth1"),
                              System("10.1.0.0/16", "Solvenor-office")},
                             {Tunnel("office", "connected", {"10.1.0.0/16"})});
  ASSERT_GE(same.size(), 2u);
  EXPECT_TRUE(same[0].conflict && same[1].conflict);
  EXPECT_EQ(same[0].relation, "same-prefix");
  // Of the two conflicting rows the owned one leads, even though it was passed last.
  EXPECT_EQ(same[0].profile, "office");
  EXPECT_EQ(same[1].detail, "与 Tunnel office 的 10.1.0.0/16 存在多条系统路由；不代表连接失败，请查询目标 IP 确认实际出口或路由限制");

  // Two tunnels on one device name: nobody owns the row.
  Connection other = Tunnel("other", "connected");
  other.status.Device = "Solvenor-office";
  auto shared = annotateRoutes({System("10.1.0.0/16", "Solvenor-office")}, {Tunnel("office", "connected"), other});
  // The row itself stays in the table; just its profile is left empty.
  EXPECT_TRUE(Find(shared, "10.1.0.0/16", "system")->profile.empty());
}

// The route table through the program seam, with an App listing one
// connected native profile.
struct ListRoutesTest : ::testing::Test {
  // The fake manager is filled and wired into the seams before the App takes them over. The
  // profile is then saved through the same named call that a test uses, so the App knows it before
  // the first listing.
  ListRoutesTest() {
    auto m = FakeManagers::Managed{ConfirmedStatus("office"), ConfirmedSettings()};
    m.settings.client_routes = vpn::ClientRouteSelection{{*codec::IPPrefix::Parse("10.1.0.0/16")}};
    managers.Add("office", m);
    Seams seams;
    managers.Wire(seams);
    seams.interfaceCounters = [](std::string_view) -> Result<std::pair<std::uint64_t, std::uint64_t>> {
      return std::make_pair(std::uint64_t{0}, std::uint64_t{0});
    };
    // Joins the arguments with single spaces and uses the result as the key into outputs. A key
    // that is not there counts as a failed command, so erasing an entry is how a test breaks one
    // read.
    seams.routeCommand = [this](std::stop_token, const std::string& program,
                                const std::vector<std::string>& args) -> Result<std::string> {
      // The program has to be given by absolute path, so that the search path has no say in what
      // runs.
      EXPECT_TRUE(program.starts_with("/")) << program;
      std::string joined;
      for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
      calls.push_back(joined);
      auto it = outputs.find(joined);
      if (it == outputs.end()) return errors::Fail(errors::New("exit status 1"));
      return it->second;
    };
    t = std::make_unique<UnlockedApp>(std::move(seams));
    EXPECT_EQ(t->Do("SaveProfile", R"([{"id":"office","name":"Office"}])"), "");
  }
  codec::JSONValue List(const std::string& address) {
    // The address goes into the JSON text unescaped, so callers must not pass quotes or
    // backslashes.
    auto v = codec::JSONValue::Parse(t->Do("ListRoutes", "[\"" + address + "\"]"));
    EXPECT_TRUE(v);
    return v ? *v : codec::JSONValue();
  }

  FakeManagers managers;
  std::map<std::string, std::string> outputs = {
      {"-j link show", R"([{"ifindex":2,"ifname":"eth0"},{"ifindex":7,"ifname":"solv-x","ifalias":"Solvenor-office"}])"},
      {"-j -4 route show table main",
       R"([{"dst":"default","gateway":"192.0.2.1","dev":"eth0"},{"dst":"10.1.0.0/16","dev":"solv-x"}])"},
      {"-j -6 route show table main", "[]"},
      {"-j route get 10.1.4.5", R"([{"dst":"10.1.4.5","dev":"solv-x","prefsrc":"10.255.0.2"}])"},
  };
  std::vector<std::string> calls;
  // Declared last and so destroyed first, while the members used by its route command still exist.
  std::unique_ptr<UnlockedApp> t;
};

TEST_F(ListRoutesTest, SnapshotWithLookup) {
  const std::string raw = t->Do("ListRoutes", R"([" ::ffff:10.1.4.5 "])");
  EXPECT_NE(raw.find(R"("lookup":{"ip":"10.1.4.5","interface":"Solvenor-office","profile":"office",)"
                     R"("connection_name":"Office"})"),
            std::string::npos)
      << raw;
  auto snap = *codec::JSONValue::Parse(raw);
  EXPECT_EQ(*snap["partial"].AsBool(), false);
  EXPECT_EQ(*snap["warnings"].Encode(), "[]");
  auto rows = *snap["rows"].AsArray();
  // Two rows come from the kernel listing; the third is the peer's host route, which that listing
  // lacks.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(*rows[0]["profile"].AsString(), "office");
  EXPECT_EQ(*rows[0]["destination"].AsString(), "10.1.0.0/16");
  EXPECT_EQ(*rows[1]["destination"].AsString(), "10.255.0.1/32");
  EXPECT_EQ(*rows[1]["state"].AsString(), "not-installed");

  // A lookup that finds nothing leaves the rest unaffected.
  outputs.erase("-j route get 10.1.4.5");
  snap = List("10.1.4.5");
  EXPECT_EQ(*snap["lookup"]["error"].AsString(), "系统未返回可用路由；可能没有匹配路由、命令不可用或读取超时");
  EXPECT_FALSE(snap["lookup"].AsObject()->contains("interface"));
  EXPECT_EQ(snap["rows"].AsArray()->size(), 3u);
  // An empty address asks for no lookup, and the key is then absent.
  EXPECT_FALSE(List("").AsObject()->contains("lookup"));
}

TEST_F(ListRoutesTest, RefusedAddressesAndDegradedReads) {
  for (const char* bad : {"example.com", "$(reboot)", "fe80::1%eth0", "10.1.4"}) {
    EXPECT_EQ(t->Do("ListRoutes", std::string("[\"") + bad + "\"]"),
              "error: 请输入有效的 IPv4 或 IPv6 地址，不支持域名或命令")
        << bad;
  }
  // The table program fails: configured rows only, with the warning.
  outputs.erase("-j -4 route show table main");
  auto snap = List("");
  EXPECT_EQ(*snap["partial"].AsBool(), true);
  EXPECT_EQ(*snap["warnings"].Encode(), R"(["无法读取 Windows 当前路由；请检查 NetTCPIP 系统组件后重试"])");
  for (auto r : *snap["rows"].AsArray()) EXPECT_EQ(*r["kind"].AsString(), "configured");

  // 5000 routes: the first 4096 stay.
  std::string big = "[";
  for (int i = 0; i < 5000; ++i) {
    big += std::string(i ? "," : "") + R"({"dst":"172.16.)" + std::to_string(i / 256) + "." + std::to_string(i % 256) +
           R"(","dev":"eth0"})";
  }
  outputs["-j -4 route show table main"] = big + "]";
  snap = List("");
  EXPECT_EQ(*snap["partial"].AsBool(), true);
  EXPECT_EQ(*snap["warnings"].Encode(), R"(["仅显示前 4096 条系统路由"])");
  EXPECT_EQ(snap["rows"].AsArray()->size(), 4096u + 2u) << "plus the two configured rows";

  // An unavailable manager is a warning too.
  auto m = managers.Get("office");
  m.answers = false;
  managers.Add("office", m);
  outputs["-j -4 route show table main"] = "[]";
  snap = List("");
  EXPECT_EQ(*snap["warnings"].Encode(), R"(["Office：管理服务不可用，无法确认此隧道的路由来源"])");
}

TEST(RouteTable, TheCommandRunnerTakesArgumentsAndBoundsOutput) {
  std::stop_source stop;
  auto out = defaultRouteCommand(stop.get_token(), "/bin/echo", {"$(id)", "a b"});
  ASSERT_TRUE(out);
  // The arguments arrive as written; a shell would have replaced $(id) with the output of that
  // command.
  EXPECT_EQ(*out, "$(id) a b\n");
  EXPECT_FALSE(defaultRouteCommand(stop.get_token(), "/bin/false", {}));
  // 2097153 bytes is one more than 2 MiB. Output over the bound gives an error, not a shortened
  // text that could pass for a full listing.
  auto big = defaultRouteCommand(stop.get_token(), "/usr/bin/head", {"-c", "2097153", "/dev/zero"});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "routing table exceeds diagnostic limit");
  // The stop request stays in force for this token, so this case comes last; the 30-second sleep
  // must end in an error.
  stop.request_stop();
  EXPECT_FALSE(defaultRouteCommand(stop.get_token(), "/bin/sleep", {"30"}));
}

}  // namespace
}  // namespace tarnvex::vpndesktop
