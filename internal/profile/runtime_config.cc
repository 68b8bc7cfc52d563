#include "internal/profile/runtime_config.h"
#include "internal/platform/folders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "internal/codec/encoding.h"
#include "internal/codec/json.h"
#include "internal/crypto/hash.h"
#include "internal/platform/fileops.h"
#include "internal/platform/sid.h"
#include "internal/windowssecurity/acl.h"

namespace tarnvex::vpn {

namespace {

using errors::Fail;
using errors::New;

std::optional<std::uint32_t> V4(const codec::IPAddr& a) {
  if (!a.Is4()) return std::nullopt;
  auto b = a.Bytes();
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         b[3];
}

codec::IPPrefix Host(const codec::IPAddr& a) {
  auto p = codec::IPPrefix::Make(a, a.BitLen());
  return p ? *p : codec::IPPrefix{};
}

// Whether two prefixes share an address.
bool Overlaps(const codec::IPPrefix& a, const codec::IPPrefix& b) {
  if (!a.IsValid() || !b.IsValid() || a.Addr().Is4() != b.Addr().Is4()) return false;
  return a.Bits() <= b.Bits() ? a.Contains(b.Addr()) : b.Contains(a.Addr());
}

// `outer` is at most as long as `inner` and holds its address.
bool Covers(const codec::IPPrefix& outer, const codec::IPPrefix& inner) {
  return outer.IsValid() && inner.IsValid() && outer.Addr().Is4() == inner.Addr().Is4() &&
         outer.Bits() <= inner.Bits() && outer.Contains(inner.Addr());
}

// Absolute and written in the one canonical form of this platform: "/"
// separators only (a backslash, the other platform's separator, is refused),
// no repeated separators, no "." or ".." elements, no trailing separator.
bool CanonicalAbsolutePath(std::string_view p) {
  if (p.find('\\') != std::string_view::npos || p.find('\0') != std::string_view::npos)
    return false;
  return platform::IsCleanAbsolute(p);
}

bool ValidInterfaceName(std::string_view n) {
  if (n.size() < 3 || n.size() > 4 || !n.starts_with("en")) return false;
  for (char c : n.substr(2)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool CanonicalSidText(std::string_view s) {
  auto c = platform::CanonicalSid(s);
  return c && *c == s;
}

// Numeric accounts without SIDs, or the two SIDs of a Windows-style profile.
bool validateRuntimeEngine(const RuntimeConfig& c) {
  if (c.windows_engine_sid.empty() && c.windows_owner_sid.empty())
    return c.run_uid != 0 && c.run_gid != 0;
  if (c.windows_engine_sid.empty() || c.windows_owner_sid.empty()) return false;
  if (!CanonicalSidText(c.windows_engine_sid) || !CanonicalSidText(c.windows_owner_sid))
    return false;
  if (c.run_uid != 0 || c.run_gid != 0) return false;
  return c.windows_engine_sid != platform::kLocalSystemSid &&
         c.windows_engine_sid != platform::kAdministratorsSid &&
         c.windows_engine_sid != c.windows_owner_sid;
}

bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::unexpected<errors::Error> Refuse(const char* message) {
  return Fail(New(message));
}

}  // namespace

// ---- Addresses -------------------------------------------------------------

Result<AddrPort> ParseAddrPort(std::string_view s) {
  auto i = s.rfind(':');
  if (i == std::string_view::npos) return Fail(New("not an ip:port"));
  std::string_view ip = s.substr(0, i), port = s.substr(i + 1);
  if (ip.empty()) return Fail(New("no IP"));
  if (port.empty()) return Fail(New("no port"));
  bool bracketed = false;
  if (ip.front() == '[') {
    if (ip.size() < 2 || ip.back() != ']') return Fail(New("missing ]"));
    ip = ip.substr(1, ip.size() - 2);
    bracketed = true;
  }
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (ec != std::errc{} || end != port.data() + port.size() || n > 65535) {
    return Fail(
        errors::Errorf("invalid port {} parsing {}", errors::Quote(port), errors::Quote(s)));
  }
  AddrPort out;
  out.addr = TV_TRY(codec::IPAddr::Parse(ip));
  out.port = static_cast<std::uint16_t>(n);
  if (bracketed && out.addr.Is4()) {
    return Fail(
        errors::Errorf("invalid ip:port {}, square brackets can only be used with IPv6 addresses",
                       errors::Quote(s)));
  }
  if (!bracketed && out.addr.Is6()) {
    return Fail(
        errors::Errorf("invalid ip:port {}, IPv6 addresses must be surrounded by square brackets",
                       errors::Quote(s)));
  }
  return out;
}

// 127.0.0.0/8 and ::1; an IPv4-mapped IPv6 address counts as its IPv4 form.
bool IsLoopback(const codec::IPAddr& a) {
  if (!a.IsValid()) return false;
  auto b = a.Bytes();
  if (a.Is4()) return b[0] == 127;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(b.begin(), b.begin() + 12, kMapped)) return b[12] == 127;
  for (std::size_t k = 0; k < 15; ++k) {
    if (b[k] != 0) return false;
  }
  return b[15] == 1;
}

bool IsGlobalUnicast(const codec::IPAddr& addr) {
  if (!addr.IsValid()) return false;
  auto b = addr.Bytes();
  if (addr.Is6()) {
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(b.begin(), b.begin() + 12, kMapped)) {
      return IsGlobalUnicast(codec::IPAddr::V4({b[12], b[13], b[14], b[15]}));
    }
    bool zero = true;
    for (std::size_t k = 0; k < 15; ++k) zero = zero && b[k] == 0;
    if (zero && (b[15] == 0 || b[15] == 1)) return false;     // :: and ::1
    if (b[0] == 0xff) return false;                           // multicast
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // link-local
    return true;
  }
  std::uint32_t v = *V4(addr);
  if (v == 0 || v == 0xFFFFFFFFu) return false;
  if ((v >> 24) == 127) return false;
  if ((v >> 16) == ((169u << 8) | 254u)) return false;
  if ((v >> 28) == 0xE) return false;
  return true;
}

bool ValidProfileName(std::string_view n) {
  if (n.empty() || n.size() > 32 || n[0] < 'a' || n[0] > 'z') return false;
  for (char c : n.substr(1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// ---- Validation ------------------------------------------------------------

vpn::Policy RuntimeConfig::Policy() const {
  vpn::Policy p;
  if (network_access) {
    p.local = {Host(network_access->client_ip)};
    p.peer = network_access->spec.routes;
    p.access = network_access;
    if (mode == kModeServer) std::swap(p.local, p.peer);
  } else {
    p.local = {Host(local_ip)};
    p.peer = {Host(peer_ip)};
  }
  return p;
}

std::chrono::seconds RuntimeConfig::sessionLifetime() const {
  return std::chrono::seconds(session_seconds == 0 ? kMaxSessionSeconds : session_seconds);
}

Result<void> RuntimeConfig::Validate(const codec::Time& at) const {
  const bool client = mode == kModeClient, server = mode == kModeServer;
  if (!shared_gateway.empty() && !(server && version == 3 && ValidProfileName(shared_gateway))) {
    return Refuse("shared gateway requires a signed server profile");
  }
  if (policy_delivery && !(server && version == 3))
    return Refuse("policy publication requires a network server");
  if (!policy_endpoint.empty()) {
    if (!(client && version == 3)) return Refuse("policy endpoint requires a network client");
    auto ep = ParseAddrPort(policy_endpoint);
    if (!ep || ep->port < 1024 || !(IsGlobalUnicast(ep->addr) || IsLoopback(ep->addr)))
      return Refuse("invalid policy endpoint");
  }
  if (!audit_scope.empty() && !identity::ValidHex(audit_scope, 16))
    return Refuse("invalid audit scope");
  if (enable_invitations && !server) return Refuse("invitation listener is server-only");
  if (!physical_interface.empty() &&
      !(client && bind_ip.empty() && gateway.empty() && ValidInterfaceName(physical_interface))) {
    return Refuse("invalid automatic physical interface configuration");
  }
  if (version < 1 || version > 3 || !(client || server) || !validateRuntimeEngine(*this)) {
    return Refuse("VPN requires a supported version, client/server mode and a non-root engine UID");
  }
  for (const std::string* text : {&bind_ip, &gateway}) {
    if (text->empty()) continue;
    auto a = codec::IPAddr::Parse(*text);
    if (!a || !a->Is4() || !IsGlobalUnicast(*a)) {
      return Refuse("physical source and gateway must be literal IPv4 addresses");
    }
  }
  if (server && (!bind_ip.empty() || !gateway.empty())) {
    return Refuse("server must not configure a physical route override");
  }
  if (!local_ip.Is4() || !peer_ip.Is4() || !Policy().ValidateAt(at)) {
    return Refuse("VPN runtime requires two distinct private IPv4 host addresses");
  }
  if (version == 3) {
    if (!network_access || !network_access->Verify(at) || local_ip == peer_ip) {
      return Refuse("network runtime requires a valid dual-signed access policy");
    }
    const NetworkAccess& a = *network_access;
    if (client) {
      if (local_ip != a.client_ip || peer_ip != a.tunnel_server_ip ||
          local_identity != a.client_fingerprint) {
        return Refuse("network allocation does not match local client");
      }
    } else if (peer_ip != a.client_ip || local_ip != a.tunnel_server_ip ||
               local_identity != identity::BundleFingerprint(a.server)) {
      return Refuse("network allocation does not match pinned server");
    }
  } else if (network_access) {
    return Refuse("network policies require runtime v3; downgrade refused");
  }
  {
    auto ap = ParseAddrPort(address);
    if (!ap || ap->port <= 1023 || (client && !IsGlobalUnicast(ap->addr))) {
      return Refuse("VPN address must be a literal IP and unprivileged UDP port");
    }
  }
  TV_CHECK(validateClientRoutes(*this));
  if (key_store != kKeyStorePlatform && key_store != kKeyStoreFile) {
    return Refuse("VPN key_store must be platform or file");
  }
  if (!CanonicalAbsolutePath(state_dir) || !CanonicalAbsolutePath(peer_bundle)) {
    return Refuse("VPN state and public peer pin paths must be absolute and canonical");
  }
  if (session_seconds < 0 || session_seconds > kMaxSessionSeconds) {
    return Refuse("VPN session duration must not exceed 600 seconds");
  }
  if (version == 1) {
    if (!authorization.empty() || !local_identity.empty() || !(expires_at > at) ||
        expires_at > at.Add(std::chrono::hours(24))) {
      return Refuse("temporary VPN authorization must expire within the next 24 hours");
    }
    return {};
  }
  if (authorization != kAuthorizationOwnerPinned || !expires_at.IsZero() ||
      local_identity.size() != 64) {
    return Refuse(
        "persistent VPN requires explicit owner-pinned authorization and a fixed local identity");
  }
  if (!IsLowerHex(local_identity)) return Refuse("invalid local identity digest");
  return {};
}

Result<void> validateClientRoutes(const RuntimeConfig& c) {
  if (!c.client_routes) return {};
  if (c.mode != kModeClient || c.version != 3 || !c.network_access) {
    return Refuse("自定义路由仅适用于服务端签名授权的原生客户端");
  }
  const auto& routes = c.client_routes->routes;
  if (routes.size() > kMaxClientRoutes) return Refuse("本机自定义路由不能超过 128 条");
  AddrPort server = TV_TRY(ParseAddrPort(c.address));
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const codec::IPPrefix& r = routes[i];
    if (!r.IsValid() || !r.Addr().Is4() || r.Masked() != r || r.Bits() == 0 ||
        !IsGlobalUnicast(r.Addr()) || r.Contains(c.local_ip) || r.Contains(c.peer_ip) ||
        r.Contains(server.addr)) {
      return Refuse("本机路由无效，或覆盖本机地址、隧道对端、连接服务器");
    }
    bool authorised = false;
    for (const auto& s : c.network_access->spec.routes) authorised = authorised || Covers(s, r);
    if (!authorised) {
      return Fail(
          errors::Errorf("网段 {} 超出服务端授权范围，请先在服务端增加访问策略", r.String()));
    }
    for (std::size_t k = 0; k < i; ++k) {
      if (Overlaps(routes[k], r)) return Refuse("本机路由重复或互相包含，请合并后保存");
    }
  }
  return {};
}

std::optional<ClientRouteSelection> constrainClientRoutes(const RuntimeConfig& c) {
  if (!c.client_routes) return std::nullopt;
  ClientRouteSelection out;
  if (!c.network_access) return out;
  for (const auto& selected : c.client_routes->routes) {
    for (const auto& signed_route : c.network_access->spec.routes) {
      if (!Overlaps(selected, signed_route)) continue;
      const codec::IPPrefix& candidate =
          selected.Bits() >= signed_route.Bits() ? selected : signed_route;
      bool held = false;
      for (const auto& chosen : out.routes) held = held || Covers(chosen, candidate);
      if (!held && out.routes.size() < kMaxClientRoutes) out.routes.push_back(candidate);
    }
  }
  return out;
}

std::vector<codec::IPPrefix> routePrefixes(const RuntimeConfig& c) {
  const codec::IPPrefix first = Host(c.peer_ip);
  std::vector<codec::IPPrefix> out{first};
  if (c.mode != kModeClient || !c.network_access) return out;
  const auto& routes = c.client_routes ? c.client_routes->routes : c.network_access->spec.routes;
  for (const auto& r : routes) {
    if (r != first) out.push_back(r);
  }
  return out;
}

// ---- Decoding --------------------------------------------------------------

Result<RuntimeConfig> decodeRuntimeConfigAt(std::string_view data, const codec::Time& at) {
  if (data.size() > kMaxRuntimeConfig || !codec::ValidateJSON(data)) {
    return Fail(New("invalid or oversized VPN runtime JSON"));
  }
  RuntimeConfig config;
  codec::JSONReader reader(data);
  TV_CHECK(codec::ReadJSON(reader, config));
  if (!reader.AtEnd()) return Fail(New("trailing VPN runtime JSON"));
  TV_CHECK(config.Validate(at));
  return config;
}

Result<RuntimeConfig> decodeRuntimeConfig(std::string_view data) {
  return decodeRuntimeConfigAt(data, codec::Time::Now());
}

codec::Time policyValidationTime(const RuntimeConfig& c, const codec::Time& now) {
  if (c.version == 3 && c.network_access) {
    const codec::Time& until = c.network_access->spec.valid_until;
    if (!until.IsZero() && !(until > now)) return until.Add(std::chrono::nanoseconds(-1));
  }
  return now;
}

codec::Time policyValidationTime(const RuntimeConfig& c) {
  return policyValidationTime(c, codec::Time::Now());
}

std::string policyDigest(const RuntimeConfig& c) {
  if (!c.network_access) return "";
  auto json = codec::EncodeJSON(*c.network_access);
  if (!json) return "";
  return codec::HexEncode(crypto::Sha256(codec::AsBytes(*json)));
}

// ---- Allocations -----------------------------------------------------------

Result<void> verifyNetworkPeer(const RuntimeConfig& c, const identity::Bundle& pinned_peer) {
  if (!c.network_access) return {};
  const std::string pinned = identity::BundleFingerprint(pinned_peer);
  if (c.mode == kModeClient) {
    if (pinned != identity::BundleFingerprint(c.network_access->server)) {
      return Refuse("network policy server does not match peer pin");
    }
    return {};
  }
  if (pinned != c.network_access->client_fingerprint)
    return Refuse("network policy client does not match peer pin");
  return {};
}

Result<RuntimeConfig> WithNetworkAccess(const RuntimeConfig& config, const NetworkAccess& access,
                                        const identity::Bundle& pinned_peer) {
  if (config.version < 2) return Refuse("temporary profiles cannot be silently made persistent");
  if (config.network_access && (access.spec.network_id != config.network_access->spec.network_id ||
                                access.spec.revision <= config.network_access->spec.revision)) {
    return Refuse("network policy update must advance the installed revision");
  }
  RuntimeConfig next = config;
  next.version = 3;
  next.network_access = access;
  next.client_routes = constrainClientRoutes(next);
  if (next.mode == kModeClient) {
    next.local_ip = access.client_ip;
  } else {
    next.peer_ip = access.client_ip;
  }
  TV_CHECK(next.Validate(codec::Time::Now()));
  TV_CHECK(verifyNetworkPeer(next, pinned_peer));
  return next;
}

// ---- Endpoint identity -----------------------------------------------------

std::shared_ptr<const keystore::Store> endpointKeys(const std::string& state_dir,
                                                    std::string_view key_store) {
  if (key_store == kKeyStorePlatform) return std::make_shared<keystore::PlatformStore>();
  return std::make_shared<keystore::FileStore>(state_dir + "/keys");
}

namespace {

// What an identity creation made, undone when it fails: the stored secret,
// the state file, the key folder and the folders it created, deepest first.
struct InitUndo {
  std::vector<std::string> made;  // folders this run created, outermost first
  std::string state_dir;
  std::shared_ptr<const keystore::Store> keys;
  std::string secret_ref;
  std::string bundle;
  bool done = false;
  ~InitUndo() {
    if (done) return;
    if (!bundle.empty()) ::unlink(bundle.c_str());
    if (keys && !secret_ref.empty()) (void)keys->Delete(secret_ref);
    if (!secret_ref.empty()) ::unlink((state_dir + "/state.json").c_str());
    ::rmdir((state_dir + "/keys").c_str());  // only when empty
    for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
  }
};

// Held while an identity is created: an advisory lock on ".init.lock", which
// ends with the process that holds it. A creation killed on its way leaves
// the file without a holder; the next one takes it over (`stale`) and
// finishes what that one left. Every name is taken in the state folder
// opened once (`dir`), never through a link.
struct InitLock {
  int dir = -1;
  platform::UniqueFd fd;
  bool stale = false;
  bool keep = false;  // a creation cut short that this run did not finish
  ~InitLock() {
    if (fd.Valid()) {
      if (!keep) ::unlinkat(dir, kInitLock, 0);  // removed while still held
      fd.Reset();
    }
  }
  static constexpr const char* kInitLock = ".init.lock";
};

// What the lock file notes for the secret a creation stores: its name, the
// lock file's own identity and its state folder's, so that a takeover
// removes only a secret that a creation noted in this very file for this
// very folder (a lock copied or linked from elsewhere names another file or
// another folder).
Result<std::string> LockNote(int lock_fd, int dir_fd, std::string_view ref) {
  struct stat lock {}, dir {};
  if (::fstat(lock_fd, &lock) != 0 || ::fstat(dir_fd, &dir) != 0) return Fail(errors::FromErrno(errno));
  return fmt::format("{}\n{}:{}\n{}:{}", ref, static_cast<std::uint64_t>(lock.st_dev),
                     static_cast<std::uint64_t>(lock.st_ino), static_cast<std::uint64_t>(dir.st_dev),
                     static_cast<std::uint64_t>(dir.st_ino));
}

// The secret a stale lock's note names, when the note is this lock's and
// this folder's own and the file has no other name; nothing otherwise (an
// older note, without its folder, is never acted on).
std::optional<std::string> NotedSecret(const InitLock& lock, const std::string& path) {
  struct stat st {};
  if (::fstat(lock.fd.Get(), &st) != 0 || st.st_nlink != 1) return std::nullopt;
  auto noted = platform::ReadFdBounded(lock.fd.Get(), 512, path);
  if (!noted || noted->empty()) return std::nullopt;
  const std::size_t end = noted->find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string ref = noted->substr(0, end);
  auto expected = LockNote(lock.fd.Get(), lock.dir, ref);
  if (!expected || *expected != *noted || !keystore::ValidateRef(ref)) return std::nullopt;
  return ref;
}

Result<void> TakeInitLock(InitLock& lock) {
  const auto locked = [] { return Fail(New("VPN identity initialization is already locked")); };
  for (int attempt = 0; attempt < 16; ++attempt) {
    bool made = true;
    int raw = ::openat(lock.dir, InitLock::kInitLock, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0 && errno == EEXIST) {
      made = false;
      raw = ::openat(lock.dir, InitLock::kInitLock, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      if (raw < 0 && errno == ENOENT) continue;  // its holder just ended
    }
    if (raw < 0) return locked();
    platform::UniqueFd fd(raw);
    while (::flock(raw, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EINTR) return locked();
    }
    // A holder that ended in between removed the file this one holds, and
    // another creation may have made a new one: only the named file counts.
    struct stat held {}, named {};
    if (::fstat(raw, &held) != 0 || ::fstatat(lock.dir, InitLock::kInitLock, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        held.st_dev != named.st_dev || held.st_ino != named.st_ino)
      continue;
    if (!S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) return locked();
    lock.fd = std::move(fd);
    lock.stale = !made;
    return {};
  }
  return locked();
}

// Writes the public bundle, or completes the copy a killed creation began:
// an existing file is only taken when it is this account's and holds the
// start of (or all of) the same bytes.
Result<void> CompleteBundle(const std::string& path, const std::vector<std::uint8_t>& encoded) {
  const auto exists = [] { return Fail(New("public bundle output already exists or cannot be inspected")); };
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) return exists();
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      static_cast<std::uint64_t>(st.st_size) > encoded.size())
    return exists();
  auto held = platform::ReadFdBounded(fd.Get(), encoded.size(), path);
  if (!held || std::string_view(*held) != codec::AsText(encoded).substr(0, held->size())) return exists();
  TV_CHECK(platform::WriteAll(fd.Get(), codec::AsText(encoded).substr(held->size()), path));
  if (::fsync(fd.Get()) != 0) return Fail(errors::PathError("sync", path, errno));
  return {};
}

// Writes the public bundle as a new file; a failure removes it.
Result<void> WriteBundle(const std::string& bundle_path, const std::vector<std::uint8_t>& encoded, InitUndo& undo) {
  platform::UniqueFd out = TV_TRY(platform::CreateFileOnce(bundle_path, {.mode = 0600}));
  undo.bundle = bundle_path;
  TV_CHECK(platform::WriteAll(out.Get(), codec::AsText(encoded), bundle_path));
  if (::fsync(out.Get()) != 0) return Fail(errors::PathError("sync", bundle_path, errno));
  if (::close(out.Release()) != 0) return Fail(errors::PathError("close", bundle_path, errno));
  return {};
}

}  // namespace

Result<identity::Bundle> InitEndpoint(const std::string& state_dir, std::string_view mode,
                                      std::string_view subject, std::string_view key_store,
                                      const std::string& bundle_path) {
  if (state_dir.empty() || state_dir.front() != '/' ||
      (mode != kModeClient && mode != kModeServer) ||
      (key_store != kKeyStorePlatform && key_store != kKeyStoreFile)) {
    return Fail(New("invalid independent VPN identity options"));
  }
  const std::string_view role = mode == kModeServer ? identity::kRoleAgent : identity::kRoleAdmin;
  InitUndo undo;
  undo.state_dir = state_dir;
  for (std::string p = platform::CleanPath(state_dir); p.size() > 1; p = p.substr(0, p.find_last_of('/'))) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 || errno != ENOENT) break;
    undo.made.insert(undo.made.begin(), p);
    if (p.find_last_of('/') == 0) break;
  }
  TV_CHECK(platform::MkdirAll(state_dir, 0700));
  if (auto r = windowssecurity::protectEndpointDirectory(state_dir); !r) {
    if (r.error().Message() == "VPN identity directory is owned by another account") return Fail(r.error());
    return Fail(New("VPN identity directory must be private and not a symlink"));
  }
  // The folder just checked, held open: the lock and what a takeover
  // removes are named in it.
  platform::UniqueFd dir(::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat held_dir {};
  if (!dir.Valid() || ::fstat(dir.Get(), &held_dir) != 0 || (held_dir.st_uid != ::geteuid() && held_dir.st_uid != 0))
    return Fail(New("VPN identity directory must be private and not a symlink"));
  InitLock lock;
  lock.dir = dir.Get();
  const std::string lock_path = state_dir + "/" + InitLock::kInitLock;
  TV_CHECK(TakeInitLock(lock));
  const std::string state_path = state_dir + "/state.json";
  undo.keys = endpointKeys(state_dir, key_store);
  struct stat st {};
  if (lock.stale) {
    if (::lstat(state_path.c_str(), &st) == 0) {
      // Until it is finished, the creation cut short keeps its lock: a run
      // refused here leaves it for the one that can finish it.
      lock.keep = true;
      // The creation cut short had put its identity in place: it is
      // finished with that identity, when it is the one asked for.
      node::Local local = TV_TRY(node::Load(state_path, undo.keys));
      const identity::Bundle& b = local.Data.local;
      if (b.role != role || b.namespace_ != kIdentityNamespace || b.subject_id != subject)
        return Fail(New("state already exists; refusing to replace identity"));
      std::vector<std::uint8_t> encoded = TV_TRY(identity::EncodeBundle(b));
      if (::lstat(bundle_path.c_str(), &st) == 0) {
        TV_CHECK(CompleteBundle(bundle_path, encoded));
        undo.done = true;
        lock.keep = false;
        return b;
      }
      if (errno != ENOENT) return Fail(New("public bundle output already exists or cannot be inspected"));
      TV_CHECK(WriteBundle(bundle_path, encoded, undo));
      undo.done = true;
      lock.keep = false;
      return b;
    }
    // Nothing of it was put in place: the secret it may have stored (noted
    // in this lock file) and its temporaries go, and the identity is made
    // afresh.
    // The key store refuses a removal it would not make the secret in (a
    // "keys" link, another account's folder): the takeover stops there,
    // before anything is removed, and the lock stays.
    if (auto ref = NotedSecret(lock, lock_path)) {
      lock.keep = true;
      auto removed = undo.keys->Delete(*ref);
      if (!removed && !errors::Is(removed.error(), keystore::ErrSecretNotFound())) return Fail(removed.error());
      lock.keep = false;
    }
    platform::RemoveTemporaries(state_dir, ".state-");
    if (key_store == kKeyStoreFile) platform::RemoveTemporaries(state_dir + "/keys", ".secret-");
  }
  if (::lstat(bundle_path.c_str(), &st) == 0 || errno != ENOENT) {
    return Fail(New("public bundle output already exists or cannot be inspected"));
  }
  // The secret's name goes into the lock file before the secret is stored,
  // for a creation killed before the state file is in place.
  const auto note = [&](std::string_view ref) -> Result<void> {
    const std::string text = TV_TRY(LockNote(lock.fd.Get(), lock.dir, ref));
    if (::ftruncate(lock.fd.Get(), 0) != 0) return Fail(errors::PathError("truncate", lock_path, errno));
    if (::pwrite(lock.fd.Get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
      return Fail(errors::PathError("write", lock_path, errno));
    if (::fsync(lock.fd.Get()) != 0) return Fail(errors::PathError("sync", lock_path, errno));
    return {};
  };
  node::Local local = TV_TRY(node::Init(state_path, undo.keys, subject, role, kIdentityNamespace, note));
  undo.secret_ref = local.Data.secret_ref;
  std::vector<std::uint8_t> encoded = TV_TRY(identity::EncodeBundle(local.Data.local));
  TV_CHECK(WriteBundle(bundle_path, encoded, undo));
  undo.done = true;
  return local.Data.local;
}

Result<node::Local> loadEndpoint(const RuntimeConfig& config) {
  node::Local local = TV_TRY(node::Load(config.state_dir + "/state.json",
                                        endpointKeys(config.state_dir, config.key_store)));
  const identity::Bundle& b = local.Data.local;
  const std::string_view role =
      config.mode == kModeServer ? identity::kRoleAgent : identity::kRoleAdmin;
  if (b.namespace_ != kIdentityNamespace || b.role != role) {
    return Fail(New("VPN endpoint identity has the wrong namespace or role"));
  }
  if (config.version != 2 && config.version != 3) return local;
  auto digest = b.Digest();
  if (!digest || codec::HexEncode(*digest) != config.local_identity) {
    return Fail(New("local VPN identity changed; explicit owner configuration is required"));
  }
  return local;
}

}  // namespace tarnvex::vpn
