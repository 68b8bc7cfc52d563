// Route-edit requests against a stored profile, and the transaction's
// rollback over scripted steps.
#include "internal/wgclient/routes.h"

#include <gtest/gtest.h>

#include <deque>

#include "internal/errors/testing.h"
#include "internal/platform/testing.h"
#include "internal/wgclient/testutil.h"

namespace tarnvex::wgclient {
namespace {

using testing::P;
using testing::Profile;
using testing::Record;

using errors::testing::Message;

TEST(ParseRoutes, Table) {
  struct Case {
    std::vector<std::string> in;
    std::string want;  // routes joined by ",", or the error
  } cases[] = {
      {{"10.1.2.3"}, "10.1.2.3/32"},
      {{"10.1.2.3/16", "192.168.4.0/24"}, "10.1.0.0/16,192.168.4.0/24"},
      {{"10.0.0.0/8", "10.0.0.0/8"}, "10.0.0.0/8,10.0.0.0/8"},  // duplicates are the validation's business
      {{"fd00::/64"}, "仅支持 IPv4 分流路由，不能接管默认路由"},
      {{"0.0.0.0/0"}, "仅支持 IPv4 分流路由，不能接管默认路由"},
      {{"fd00::1"}, "路由格式无效，请填写 IPv4 地址或 CIDR 网段"},
      {{"vpn.example.net"}, "路由格式无效，请填写 IPv4 地址或 CIDR 网段"},
      {{"10.0.0.0/33"}, "路由格式无效，请填写 IPv4 地址或 CIDR 网段"},
      {{}, "每个对端需要 1–256 条 IPv4 路由"},
      {std::vector<std::string>(257, "10.0.0.1"), "每个对端需要 1–256 条 IPv4 路由"},
  };
  for (const auto& c : cases) {
    auto r = ParseRoutes(c.in);
    std::string got;
    if (r) {
      for (const auto& p : *r) got += (got.empty() ? "" : ",") + p.String();
    } else {
      got = r.error().Message();
    }
    // The case with no routes has no first element, so the label must not index it.
    EXPECT_EQ(got, c.want) << (c.in.empty() ? "(none)" : c.in[0]);
  }
  // Paired with the 257-entry case in the table, this pins the upper bound: 256 entries pass, one
  // more is refused. The entries are all equal, so repeats count towards the limit.
  EXPECT_TRUE(ParseRoutes(std::vector<std::string>(256, "10.0.0.1")));
}

TEST(DecodeRouteUpdate, StrictKeysTrailingIgnored) {
  auto ok = DecodeRouteUpdate(R"({"revision":"r","owner":"o","peers":[{"public_key":"k","routes":["10.0.0.0/8"]}]} junk)");
  ASSERT_TRUE(ok) << Message(ok);
  EXPECT_EQ(ok->peers.at(0).routes.at(0), "10.0.0.0/8");
  // In turn: an undeclared key at the top level, one inside a peer, an array in place of the
  // object, empty input, and a number where a string is expected. One message covers them all, so
  // the caller is not told which key or type was wrong.
  for (std::string bad : {R"({"revision":"r","owner":"o","peers":[],"extra":1})",
                          R"({"revision":"r","owner":"o","peers":[{"public_key":"k","routes":[],"x":0}]})",
                          R"([1])", "", R"({"revision":1})"}) {
    EXPECT_EQ(Message(DecodeRouteUpdate(bad)), "invalid WireGuard route update") << bad;
  }
}

// Holds a stored two-peer record and the revision that a matching request must quote. The peers
// differ in key, endpoint, preshared key, keepalive and routes, so a result that mixes them up
// cannot compare equal.
class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The second peer takes its identity from b. The public key of a only fills the preshared key,
    // which needs a base64 value of 32 bytes.
    auto a = testing::NewKeyPair(), b = testing::NewKeyPair();
    cur_ = Record("wg-00000000000a", Profile("10.8.0.2/24", "198.51.100.7:51820", {"10.1.0.0/16"}));
    Peer second = cur_.config.peers[0];
    second.public_key = b.public_key;
    second.endpoint = "203.0.113.9:4500";
    second.preshared_key = a.public_key;
    second.keepalive = 25;
    second.allowed_ips = {P("10.2.0.0/16")};
    cur_.config.peers.push_back(second);
    // Computed after the second peer is added, so that it describes the finished configuration the
    // tests pass in.
    rev_ = RouteRevision(Public(cur_.config));
  }
  // Pairs the two route lists with the stored public keys in stored order. The keys are read from
  // cur_ at the time of the call, so the request names exactly the existing peers.
  std::vector<RoutePeer> Peers(std::vector<std::string> first, std::vector<std::string> second) {
    return {{cur_.config.peers[0].public_key, std::move(first)}, {cur_.config.peers[1].public_key, std::move(second)}};
  }
  Installed cur_;
  std::string rev_;
};

TEST_F(ApplyTest, ReplacesOnlyRoutes) {
  auto next = applyRouteUpdate(rev_, cur_.owner, Peers({"10.1.0.0/16", "10.9.9.9"}, {"10.2.3.4/16"}), cur_);
  ASSERT_TRUE(next) << Message(next);
  // The expected record starts as a full copy and changes only allowed_ips. Comparing the encoded
  // JSON then also catches a change to any other encoded field, such as an endpoint or the owner.
  Installed want = cur_;
  want.config.peers[0].allowed_ips = {P("10.1.0.0/16"), P("10.9.9.9/32")};
  want.config.peers[1].allowed_ips = {P("10.2.0.0/16")};
  EXPECT_EQ(*codec::EncodeJSON(*next), *codec::EncodeJSON(want));
  // Peers may come in another order; the stored order stays.
  auto swapped = Peers({"10.1.0.0/16"}, {"10.2.0.0/16"});
  std::swap(swapped[0], swapped[1]);
  auto same = applyRouteUpdate(rev_, cur_.owner, swapped, cur_);
  ASSERT_TRUE(same) << Message(same);
  EXPECT_EQ(*codec::EncodeJSON(*same), *codec::EncodeJSON(cur_));
}

// Each case takes a request that would be accepted and spoils one part of it, so the message can
// be traced to that part. A wrong revision and a wrong owner share one message.
TEST_F(ApplyTest, Refusals) {
  const std::string stale = "连接配置已变化或所属用户不符；请关闭编辑窗口后重新打开";
  auto peers = Peers({"10.1.0.0/16"}, {"10.2.0.0/16"});
  EXPECT_EQ(Message(applyRouteUpdate(std::string(64, '0'), cur_.owner, peers, cur_)), stale);
  EXPECT_EQ(Message(applyRouteUpdate(rev_, "S-1-5-21-1-2-3-1001", peers, cur_)), stale);
  EXPECT_EQ(Message(applyRouteUpdate(rev_, cur_.owner, {peers[0]}, cur_)), "不能通过路由编辑添加或删除对端");
  // Naming the first peer twice keeps the count at two, so the check for added or removed peers
  // cannot catch it; the repeated key has to be noticed separately.
  EXPECT_EQ(Message(applyRouteUpdate(rev_, cur_.owner, {peers[0], peers[0]}, cur_)), "重复的 WireGuard 对端");
  auto stranger = peers;
  stranger[1].public_key = testing::NewKeyPair().public_key;
  EXPECT_EQ(Message(applyRouteUpdate(rev_, cur_.owner, stranger, cur_)), "WireGuard 对端已变化，请重新打开路由编辑");
  EXPECT_EQ(Message(applyRouteUpdate(rev_, cur_.owner, Peers({"fd00::/8"}, {"10.2.0.0/16"}), cur_)),
            "仅支持 IPv4 分流路由，不能接管默认路由");
  auto overlap = applyRouteUpdate(rev_, cur_.owner, Peers({"10.2.128.0/17"}, {"10.2.0.0/16"}), cur_);
  EXPECT_EQ(Message(overlap), "路由未保存：overlapping peer AllowedIPs");
  EXPECT_EQ(Message(applyRouteUpdate(rev_, cur_.owner, Peers({"10.1.0.0/16"}, {"203.0.113.0/24"}), cur_)),
            "路由未保存：endpoint would be routed into its own tunnel");
}

// Scripted steps: each call takes the next result of its queue (success when
// empty) and is logged.
struct Script {
  std::vector<std::string> log;
  std::map<std::string, std::deque<std::string>> fail;  // step -> error texts ("" succeeds)
  // The name is logged before the outcome is looked up, so a failing step still appears in the
  // log. An empty text uses up one turn as a success: {"", "stuck"} lets the first call pass and
  // fails the second.
  Result<void> Step(const std::string& name) {
    log.push_back(name);
    auto& q = fail[name];
    if (q.empty()) return {};
    std::string e = q.front();
    q.pop_front();
    if (e.empty()) return {};
    return errors::Fail(errors::New(e));
  }
  // The callbacks keep pointers to this script and to `written`, so both must outlive the returned
  // steps. A record is noted before the write result is taken, so a failed write would be listed
  // too.
  RouteSteps Steps(std::vector<std::string>* written) {
    RouteSteps s;
    s.stop = [this] { return Step("stop"); };
    s.start = [this] { return Step("start"); };
    s.check = [this](const Config&) { return Step("check"); };
    s.write = [this, written](std::string_view rec) {
      written->push_back(std::string(rec));
      return Step("write");
    };
    s.wait = [this](const PublicConfig&) { return Step("wait"); };
    return s;
  }
};

TEST_F(ApplyTest, TransactionCommitsOrRollsBack) {
  Installed next = *applyRouteUpdate(rev_, cur_.owner, Peers({"10.5.0.0/16"}, {"10.2.0.0/16"}), cur_);
  const std::string old_json = *codec::EncodeJSON(cur_), new_json = *codec::EncodeJSON(next);
  // A failed first stop ends the transaction with nothing written and no rollback. A later failure
  // leads to stop, write of the old record, start and wait, without a second check; this holds
  // even when the check failed and the new record was never written. If the stop of the rollback
  // fails, the old record is not written. With two wait errors, the one from the rollback is
  // reported.
  struct Case {
    std::map<std::string, std::deque<std::string>> fail;
    std::string want_error;
    std::vector<std::string> want_log;
    std::vector<std::string> want_written;
  } cases[] = {
      {{}, "ok", {"stop", "check", "write", "start", "wait"}, {new_json}},
      {{{"stop", {"busy"}}}, "busy", {"stop"}, {}},
      {{{"check", {"WireGuard route conflict: x"}}},
       "路由未保存，已恢复原配置：WireGuard route conflict: x",
       {"stop", "check", "stop", "write", "start", "wait"},
       {old_json}},
      {{{"wait", {"add route failed"}}},
       "路由未保存，已恢复原配置：add route failed",
       {"stop", "check", "write", "start", "wait", "stop", "write", "start", "wait"},
       {new_json, old_json}},
      {{{"start", {"no start"}}, {"stop", {"", "stuck"}}},
       "路由保存失败，回滚前停止服务失败；请检查诊断：stuck",
       {"stop", "check", "write", "start", "stop"},
       {new_json}},
      {{{"wait", {"new bad", "old bad"}}},
       "路由保存失败，自动恢复未完成；请检查诊断：old bad",
       {"stop", "check", "write", "start", "wait", "stop", "write", "start", "wait"},
       {new_json, old_json}},
  };
  for (auto& c : cases) {
    Script script;
    script.fail = c.fail;
    std::vector<std::string> written;
    auto r = routeTransaction(script.Steps(&written), cur_, next);
    EXPECT_EQ(Message(r), c.want_error);
    EXPECT_EQ(script.log, c.want_log) << c.want_error;
    EXPECT_EQ(written, c.want_written) << c.want_error;
  }
}

TEST(RouteActivation, IntentDecidesTheTableCheck) {
  if (!platform::testing::IsRoot()) GTEST_SKIP() << "needs root for the protected state folder";
  platform::testing::TestRoot root;
  const std::string id = testing::UniqueID();
  ASSERT_TRUE(platform::MkdirAll(StateDir(), 0755));
  ASSERT_TRUE(setACL(StateDir(), true, true));
  // In these checks the fallback is the opposite of the expected value, so an error cannot pass
  // for the right answer.
  EXPECT_EQ(connectionIntent(id).value_or(false), true);  // no intent file: wanted up
  auto write = [&](std::string_view text) {
    ASSERT_TRUE(platform::WriteFileAtomic(IntentPath(id), text)) << text;
  };
  write("down\n");
  EXPECT_EQ(connectionIntent(id).value_or(true), false);
  write("up\n");
  EXPECT_EQ(connectionIntent(id).value_or(false), true);
  // The word is matched with its case: "UP" is an error and is not read as a wish for the tunnel
  // to be up.
  write("UP\n");
  EXPECT_EQ(Message(connectionIntent(id)), "invalid WireGuard connection intent");

  const Config conflicting = Profile("10.8.0.2/24", "198.51.100.7:51820", {"10.1.0.0/16"});
  // Fails for whatever profile it is given, so its error shows whether the route-table check
  // counted. With `up` true the error comes through; with `up` false the same profile is accepted.
  auto refuse = [](const Config&) -> Result<void> { return errors::Fail(errors::New("conflict")); };
  EXPECT_EQ(Message(checkRouteActivation(true, refuse, conflicting)), "conflict");
  EXPECT_TRUE(checkRouteActivation(false, refuse, conflicting));
}

TEST(RouteLock, SecondEditRefusedAtOnce) {
  if (!platform::testing::IsRoot()) GTEST_SKIP() << "needs root for the protected state folder";
  platform::testing::TestRoot root;
  ASSERT_TRUE(platform::MkdirAll(StateDir(), 0755));
  const std::string id = testing::UniqueID();
  auto first = lockRouteUpdate(id);
  ASSERT_TRUE(first) << Message(first);
  // The refusal applies even within the process that holds the lock. Once the first release
  // operation has run, the same id can be locked again.
  EXPECT_EQ(Message(lockRouteUpdate(id)), "此连接正在修改路由，请稍后重试");
  (*first)();
  auto again = lockRouteUpdate(id);
  ASSERT_TRUE(again) << Message(again);
  (*again)();
}

}  // namespace
}  // namespace tarnvex::wgclient
