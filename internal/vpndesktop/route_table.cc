// The system route table view: the kernel's IPv4 and IPv6 routes (read with
// the "ip" program, never through a shell) beside the routes each connection
// is configured to carry, with owners and overlap labels.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <set>
#include <thread>

#include "internal/codec/json.h"
#include "internal/vpndesktop/app.h"
#include "internal/vpndesktop/connections.h"

extern char** environ;

namespace tarnvex::vpndesktop {

namespace {

using namespace std::chrono_literals;

// Limit for the output of one command; passing it kills the child and fails the command instead of
// cutting the text short.
constexpr std::size_t kMaxRouteOutput = 2'097'152;
// ListRoutes applies this before annotateRoutes, whose comparison of row pairs grows with the
// square of the row count.
constexpr std::size_t kMaxSystemRoutes = 4096;
constexpr auto kRouteContext = 8s;

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// The cast matters: isspace is undefined for negative values, which bytes above 0x7F have where
// char is signed.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The list of objects of one `ip -j` answer (a single object is a list of one).
Result<codec::JSONValue::Array> ObjectList(std::string_view output) {
  // The mark goes first, since its bytes are not whitespace and would keep TrimSpace from reaching
  // any blanks behind it.
  if (output.starts_with(kBOM)) output.remove_prefix(kBOM.size());
  output = TrimSpace(output);
  // No output at all is an error, while "[]" is a valid answer with no entries.
  if (output.empty()) return errors::Fail(errors::New("empty route response"));
  std::string text(output);
  if (text.front() == '{') text = "[" + text + "]";
  codec::JSONValue doc = TV_TRY(codec::JSONValue::Parse(text));
  const auto* list = doc.AsArray();
  if (list == nullptr) return errors::Fail(errors::New("route response is not a list"));
  // Returns a copy, because the list belongs to doc, which ends with this function.
  return *list;
}

// A missing member, one of another type and an obj that is not an object all give "", so callers
// cannot tell these from a member that is really empty.
std::string StringMember(const codec::JSONValue& obj, const std::string& key) {
  const auto* o = obj.AsObject();
  if (o == nullptr) return "";
  auto it = o->find(key);
  if (it == o->end() || it->second.AsString() == nullptr) return "";
  return *it->second.AsString();
}

std::int64_t NumberMember(const codec::JSONValue& obj, const std::string& key) {
  const auto* o = obj.AsObject();
  if (o == nullptr) return 0;
  auto it = o->find(key);
  if (it == o->end() || it->second.AsNumberText() == nullptr) return 0;
  // stoll throws when the number does not fit 64 bits; that gives 0, the same as a missing member.
  try {
    return std::stoll(*it->second.AsNumberText());
  } catch (...) {
    return 0;
  }
}

// The pointer leads into the caller's vector and holds only as long as that vector is left alone.
const InterfaceName* FindName(const std::vector<InterfaceName>& names, std::string_view kernel) {
  for (const InterfaceName& n : names) {
    if (n.kernel == kernel) return &n;
  }
  return nullptr;
}

// Table rows and the address lookup both go through here, so an interface appears under the same
// name in each. A name not in the list is passed through unchanged.
std::string LongName(const std::vector<InterfaceName>& names, const std::string& kernel) {
  const InterfaceName* n = FindName(names, kernel);
  return n && !n->alias.empty() ? n->alias : kernel;
}

std::optional<codec::IPPrefix> ParseDestination(std::string dst, bool ipv6) {
  if (dst == "default") dst = ipv6 ? "::/0" : "0.0.0.0/0";
  if (dst.find('/') == std::string::npos) dst += ipv6 || dst.find(':') != std::string::npos ? "/128" : "/32";
  auto p = codec::IPPrefix::Parse(dst);
  if (!p) return std::nullopt;
  return p->Masked();
}

bool Overlaps(const codec::IPPrefix& a, const codec::IPPrefix& b) {
  if (a.Addr().Is4() != b.Addr().Is4()) return false;
  return a.Bits() <= b.Bits() ? a.Contains(b.Addr()) : b.Contains(a.Addr());
}

std::string OtherName(const RouteRow& other) {
  if (!other.profile.empty()) return other.connection_name;
  return "系统/其他软件 · " + other.interface;
}

// Labels row alone, as seen from its own side; annotateRoutes calls it twice per pair with the
// arguments swapped. For a /24 inside a /16, the /24 becomes "more-specific" and the /16
// "covered".
void Label(RouteRow& row, const RouteRow& other, const codec::IPPrefix& mine, const codec::IPPrefix& theirs) {
  const std::string name = OtherName(other);
  // Stands before the early return, so an equal system prefix replaces a milder label that an
  // earlier pair left on the row.
  if (mine == theirs && row.kind == "system" && other.kind == "system") {
    row.conflict = true;
    row.relation = "same-prefix";
    row.detail = "与 " + name + " 的 " + other.destination +
                 " 存在多条系统路由；不代表连接失败，请查询目标 IP 确认实际出口或路由限制";
    return;
  }
  // Of the milder relations the first one found stays, so the text depends on the order of the
  // rows.
  if (row.conflict || !row.detail.empty()) return;
  // A configured row is not in effect, so prefix lengths say nothing yet about which route wins;
  // this is decided before they are compared.
  if (row.kind == "configured" || other.kind == "configured") {
    row.relation = "configured-overlap";
    row.detail = "与 " + name + " 的 " + other.destination + " 有交集，但包含未生效配置，不代表当前出口冲突";
  } else if (mine.Bits() > theirs.Bits()) {
    row.relation = "more-specific";
    row.detail = "包含在 " + name + " 的 " + other.destination + " 内；通常优先匹配本条更具体路由，不是同网段冲突";
  } else if (mine.Bits() < theirs.Bits()) {
    row.relation = "covered";
    row.detail = name + " 的 " + other.destination + " 更具体，可优先处理其中部分地址，不是同网段冲突";
  }
}

std::string ProtocolOf(const Profile& p) { return p.protocol.empty() ? "native" : p.protocol; }

std::string LocalTimeText(std::chrono::system_clock::time_point now) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  // tm_gmtoff is the offset valid at that moment, daylight saving included; 28800 seconds give
  // +08:00.
  auto text = codec::FormatRFC3339(codec::Time::FromUnix(secs).In(static_cast<std::int32_t>(tm.tm_gmtoff)));
  return text ? *text : std::string();
}

// A lookup's error when no usable route is known.
constexpr std::string_view kLookupError = "系统未返回可用路由；可能没有匹配路由、命令不可用或读取超时";

}  // namespace

// Tries absolute paths only, so PATH plays no part. If none can be executed the first is returned
// anyway, and starting it then gives an error that names the program.
std::string routeProgram() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "/usr/sbin/ip";
}

// Each argument reaches the program as its own argv entry, with no shell to interpret it. Output
// is collected through a pipe in short polls, so a stop request is noticed within about 50 ms.
// However the loop ends, the child is reaped before the result is returned.
Result<std::string> defaultRouteCommand(std::stop_token stop, const std::string& program,
                                        const std::vector<std::string>& args) {
  int fds[2];
  // Close-on-exec keeps the pipe ends out of programs started by other threads, where a stray
  // write end would delay the end of file. The copy that dup2 places on descriptor 1 does not
  // carry the flag and survives the exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return errors::Fail(errors::FromErrno(errno));
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  // These pointers lead into the strings of argv, which must not change until the spawn is done.
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // posix_spawn returns the error number instead of setting errno, so rc is what goes into the
  // error.
  if (rc != 0) {
    ::close(fds[0]);
    return errors::Fail(errors::PathError("start", program, rc));
  }
  std::string out;
  std::optional<Error> failure;
  char buf[65536];
  for (;;) {
    if (stop.stop_requested()) {
      failure = errors::New("route command timed out");
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // A timeout returns 0 and leads back to the stop check. A closed pipe wakes poll too, and the
    // read then returns 0 and ends the loop; this works because the parent has already closed its
    // own write end.
    const int n = ::poll(&p, 1, 50);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    const ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Checked before appending, so out never grows past the limit.
    if (out.size() + static_cast<std::size_t>(got) > kMaxRouteOutput) {
      failure = errors::New("routing table exceeds diagnostic limit");
      break;
    }
    out.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  // The kill comes before the wait, which could otherwise block on a child that is still running.
  // The child has not been reaped yet, so its pid cannot have passed to another process.
  if (failure) ::kill(pid, SIGKILL);
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  // Comes before the exit status, because a child killed above would otherwise be reported as
  // merely failed and the timeout or size reason would be lost.
  if (failure) return errors::Fail(*failure);
  if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) return errors::Fail(errors::Errorf("{} failed", program));
  return out;
}

// The alias is the ifalias if set, else the first of the altnames, else empty, in which case
// LongName falls back to the kernel name.
Result<std::vector<InterfaceName>> parseLinkNames(std::string_view output) {
  auto list = TV_TRY(ObjectList(output));
  std::vector<InterfaceName> names;
  for (const auto& item : list) {
    InterfaceName n;
    n.kernel = StringMember(item, "ifname");
    n.index = static_cast<int>(NumberMember(item, "ifindex"));
    n.alias = StringMember(item, "ifalias");
    if (n.alias.empty()) {
      const auto* o = item.AsObject();
      // For an item that is not an object this makes a default iterator just to have the right
      // type; the test of o in the next condition keeps it from being used.
      auto it = o ? o->find("altnames") : decltype(o->find(""))();
      if (o && it != o->end() && it->second.AsArray() && !it->second.AsArray()->empty() &&
          it->second.AsArray()->front().AsString()) {
        n.alias = *it->second.AsArray()->front().AsString();
      }
    }
    // Without a kernel name an entry could not be found by FindName, so it is dropped.
    if (!n.kernel.empty()) names.push_back(std::move(n));
  }
  return names;
}

// An entry that is not an object fails the whole table, while one whose destination cannot be read
// only loses its own row.
Result<std::vector<RouteRow>> parseSystemRoutes(std::string_view output, bool ipv6,
                                                const std::vector<InterfaceName>& names) {
  auto list = TV_TRY(ObjectList(output));
  std::vector<RouteRow> rows;
  for (const auto& item : list) {
    if (item.AsObject() == nullptr) return errors::Fail(errors::New("route response holds a non-object"));
    auto dst = ParseDestination(StringMember(item, "dst"), ipv6);
    if (!dst) continue;
    RouteRow r;
    r.destination = dst->String();
    r.gateway = StringMember(item, "gateway");
    const std::string dev = StringMember(item, "dev");
    r.interface = LongName(names, dev);
    if (const InterfaceName* n = FindName(names, dev); n && n->index > 0) r.table = std::to_string(n->index);
    r.metric = NumberMember(item, "metric");
    r.kind = "system";
    r.state = "installed";
    rows.push_back(std::move(r));
  }
  return rows;
}

std::vector<std::string> configuredRoutes(const Connection& c) {
  std::vector<std::string> out;
  if (c.wireguard && c.wireguard->configuration) {
    for (const auto& p : c.wireguard->configuration->routes) out.push_back(p.String());
    return out;
  }
  // A selection with an empty list still counts as one; the policy is not used in its place.
  if (c.client_routes) {
    for (const auto& p : c.client_routes->routes) out.push_back(p.String());
  } else if (c.network_policy) {
    for (const auto& p : c.network_policy->routes) out.push_back(p.String());
  }
  if (auto peer = codec::IPAddr::Parse(c.status.PeerIP); peer) {
    out.push_back(peer->String() + (peer->Is4() ? "/32" : "/128"));
  }
  return out;
}

// The passes build on each other: owners are set first, then configured routes with no system row
// of their own are added, then pairs are labelled, and the sort comes last.
std::vector<RouteRow> annotateRoutes(std::vector<RouteRow> rows, const std::vector<Connection>& connections) {
  for (RouteRow& row : rows) {
    if (row.interface.empty()) continue;
    const Connection* owner = nullptr;
    int candidates = 0;
    for (const Connection& c : connections) {
      if (c.available && c.status.State == "connected" && c.status.Device == row.interface) {
        owner = &c;
        ++candidates;
      }
    }
    // If two connected profiles report the same device, the row stays without an owner instead of
    // being given to one of them by chance.
    if (candidates == 1) {
      row.profile = owner->profile.id;
      row.connection_name = owner->profile.name;
      row.protocol = ProtocolOf(owner->profile);
    }
  }
  // Taken before rows grows, so that the search below covers just the system rows and not the ones
  // being appended.
  const std::size_t system_count = rows.size();
  for (const Connection& c : connections) {
    std::set<std::string> seen;
    for (const std::string& text : configuredRoutes(c)) {
      auto prefix = codec::IPPrefix::Parse(text);
      if (!prefix) continue;
      const std::string dst = prefix->Masked().String();
      if (!seen.insert(dst).second) continue;
      bool present = false;
      for (std::size_t i = 0; i < system_count; ++i) {
        if (rows[i].kind == "system" && rows[i].profile == c.profile.id && rows[i].destination == dst) present = true;
      }
      if (present) continue;
      RouteRow r;
      r.destination = dst;
      r.interface = c.status.Device;
      r.kind = "configured";
      r.profile = c.profile.id;
      r.connection_name = c.profile.name;
      r.protocol = ProtocolOf(c.profile);
      r.state = c.available && c.status.State == "connected" ? "not-installed" : "disconnected";
      rows.push_back(std::move(r));
    }
  }
  // Runs parallel to rows by index, so it is built after the last append and must not be used
  // after the sort.
  std::vector<std::optional<codec::IPPrefix>> prefixes;
  for (const RouteRow& r : rows) {
    auto p = codec::IPPrefix::Parse(r.destination);
    prefixes.push_back(p ? std::optional(p->Masked()) : std::nullopt);
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t j = i + 1; j < rows.size(); ++j) {
      const auto& a = prefixes[i];
      const auto& b = prefixes[j];
      // Default routes are left out because they overlap every route of their family and would put
      // a label on each.
      if (!a || !b || a->Bits() == 0 || b->Bits() == 0 || !Overlaps(*a, *b)) continue;
      // Pairs with no connection involved, within one connection or on one interface are not
      // labelled.
      if (rows[i].profile.empty() && rows[j].profile.empty()) continue;
      if (rows[i].profile == rows[j].profile) continue;
      if (!rows[i].interface.empty() && rows[i].interface == rows[j].interface) continue;
      Label(rows[i], rows[j], *a, *b);
      Label(rows[j], rows[i], *b, *a);
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const RouteRow& x, const RouteRow& y) {
    if (x.conflict != y.conflict) return x.conflict;
    if (x.profile.empty() != y.profile.empty()) return !x.profile.empty();
    return x.destination < y.destination;
  });
  return rows;
}

// An empty address gives the table alone. mu_ is held only at the start and the end, so slow
// commands block nobody, and the generation is compared before the snapshot is handed out.
Result<RouteSnapshot> App::ListRoutes(std::string_view address) {
  std::uint64_t generation;
  {
    std::lock_guard lock(mu_);
    if (auto refusal = lockedLocked()) return errors::Fail(*refusal);
    generation = session_.generation;
  }
  std::optional<codec::IPAddr> target;
  if (!address.empty()) {
    const std::string_view trimmed = TrimSpace(address);
    auto ip = codec::IPAddr::Parse(trimmed);
    // Addresses with a zone, such as fe80::1%eth0, are refused along with anything that does not
    // parse.
    if (trimmed.find('%') != std::string_view::npos || !ip) {
      return errors::Fail(errors::New("请输入有效的 IPv4 或 IPv6 地址，不支持域名或命令"));
    }
    if (ip->Is6()) {
      auto b = ip->Bytes();
      const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) &&
                          b[10] == 0xff && b[11] == 0xff;
      if (mapped) ip = codec::IPAddr::V4({b[12], b[13], b[14], b[15]});
    }
    target = *ip;
  }
  std::vector<Connection> connections = TV_TRY(Connections());

  // One 8-second context for every command of this snapshot.
  std::stop_source context;
  // The predicate is never true, so the wait ends by timeout or by the thread's own stop. When
  // ListRoutes returns, the jthread's destructor asks for that stop and joins, so nobody waits out
  // the 8 seconds. The context is declared first because the thread uses it until then.
  std::jthread timer([&context](std::stop_token own) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, own, kRouteContext, [] { return false; });
    if (!own.stop_requested()) context.request_stop();
  });
  const std::string ip = routeProgram();
  const auto& run = seams_.routeCommand;

  RouteSnapshot snap;
  // Both lists are set even when they stay empty, since the code below dereferences them.
  snap.rows.emplace();
  snap.warnings.emplace();
  std::vector<InterfaceName> names;
  std::vector<RouteRow> system;
  {
    auto links = run(context.get_token(), ip, {"-j", "link", "show"});
    auto parsed = links ? parseLinkNames(*links) : Result<std::vector<InterfaceName>>(errors::Fail(links.error()));
    auto v4 = run(context.get_token(), ip, {"-j", "-4", "route", "show", "table", "main"});
    auto v6 = run(context.get_token(), ip, {"-j", "-6", "route", "show", "table", "main"});
    // Both start as errors, so a command or parse that did not succeed needs no handling of its
    // own before the common check.
    Result<std::vector<RouteRow>> rows4 = errors::Fail(errors::New("no table"));
    Result<std::vector<RouteRow>> rows6 = errors::Fail(errors::New("no table"));
    if (parsed) {
      names = *parsed;
      if (v4) rows4 = parseSystemRoutes(*v4, false, names);
      if (v6) rows6 = parseSystemRoutes(*v6, true, names);
    }
    // One failure drops the system rows of both families, so half a table is never shown as whole;
    // configured routes are still listed.
    if (!parsed || !rows4 || !rows6) {
      snap.partial = true;
      snap.warnings->push_back("无法读取 Windows 当前路由；请检查 NetTCPIP 系统组件后重试");
    } else {
      system = std::move(*rows4);
      system.insert(system.end(), rows6->begin(), rows6->end());
    }
  }
  if (system.size() > kMaxSystemRoutes) {
    // IPv6 rows were appended last, so they are the first to be cut.
    system.resize(kMaxSystemRoutes);
    snap.partial = true;
    snap.warnings->push_back("仅显示前 4096 条系统路由");
  }
  *snap.rows = annotateRoutes(std::move(system), connections);
  // A connection whose manager does not answer cannot be matched to its rows, so the snapshot is
  // marked partial.
  for (const Connection& c : connections) {
    if (c.available) continue;
    snap.partial = true;
    snap.warnings->push_back(c.profile.name + "：管理服务不可用，无法确认此隧道的路由来源");
  }
  if (target) {
    RouteLookup lookup;
    lookup.ip = target->String();
    // Sends the text of the parsed address, not what the user typed, and shares what is left of
    // the 8 seconds.
    auto out = run(context.get_token(), ip, {"-j", "route", "get", lookup.ip});
    bool found = false;
    if (out) {
      auto list = ObjectList(*out);
      if (list) {
        for (const auto& item : *list) {
          // The first entry with a destination decides, even when it names no device; in that case
          // found stays false and the lookup reports its error.
          if (StringMember(item, "dst").empty()) continue;
          const std::string dev = StringMember(item, "dev");
          if (!dev.empty()) {
            lookup.interface = LongName(names, dev);
            lookup.gateway = StringMember(item, "gateway");
            found = true;
          }
          break;
        }
      }
    }
    if (!found) {
      lookup.error = std::string(kLookupError);
    } else {
      const Connection* match = nullptr;
      int available = 0;
      for (const Connection& c : connections) {
        if (c.available && c.status.State == "connected" && c.status.Device == lookup.interface) {
          match = &c;
          ++available;
        }
      }
      // The same rule as in annotateRoutes: a device claimed by two connections is credited to
      // neither.
      if (available == 1) {
        lookup.profile = match->profile.id;
        lookup.connection_name = match->profile.name;
      }
    }
    snap.lookup = std::move(lookup);
  }
  snap.captured_at = LocalTimeText(Now());

  std::lock_guard lock(mu_);
  if (auto refusal = lockedLocked()) return errors::Fail(*refusal);
  if (session_.generation != generation) return errors::Fail(errors::New("窗口登录状态已变化，请重新获取路由"));
  return snap;
}

}  // namespace tarnvex::vpndesktop
