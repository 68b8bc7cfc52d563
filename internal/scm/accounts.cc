// Interim account mapping until the platform layer's accounts are available.
#include "internal/scm/accounts.h"

#include <openssl/sha.h>
#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "internal/scm/layout.h"
#include "internal/scm/scm.h"

namespace tarnvex::scm {
namespace {

std::string RootDir() {
  const char* r = std::getenv("TVX_PLATFORM_ROOT");
  return r ? r : "/opt/solvenor-root";
}

std::string StoreFile() { return RootDir() + "/scm/accounts.tmp"; }

std::map<std::string, std::pair<uid_t, int>> ReadStore() {
  std::map<std::string, std::pair<uid_t, int>> m;
  std::ifstream in(StoreFile());
  std::string sid;
  uid_t uid;
  int reg;
  while (in >> sid >> uid >> reg) m[sid] = {uid, reg};
  return m;
}

void WriteStore(const std::map<std::string, std::pair<uid_t, int>>& m) {
  std::ofstream out(StoreFile(), std::ios::trunc);
  for (const auto& [sid, v] : m) out << sid << " " << v.first << " " << v.second << "\n";
}

}  // namespace

Result<std::string> VirtualAccountSid(std::string_view service) {
  std::u16string upper;
  for (char c : service) upper.push_back(static_cast<char16_t>((c >= 'a' && c <= 'z') ? c - 32 : c));
  std::string bytes;
  for (char16_t u : upper) {
    bytes.push_back(static_cast<char>(u & 0xff));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  unsigned char d[20];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  std::string out = "S-1-5-80";
  for (int i = 0; i < 5; ++i) {
    std::uint32_t v = d[4 * i] | (d[4 * i + 1] << 8) | (d[4 * i + 2] << 16) | (static_cast<std::uint32_t>(d[4 * i + 3]) << 24);
    out += fmt::format("-{}", v);
  }
  return out;
}

Result<AccountIds> AccountIdsFor(std::string_view account, std::string_view service) {
  if (IsLocalSystemAccount(account)) return AccountIds{0, 0};
  if (!VirtualAccountService(account)) return errors::Fail(WinError(kErrServiceLogonFailed));
  auto sid = TV_TRY(VirtualAccountSid(service));
  auto m = ReadStore();
  auto it = m.find(sid);
  if (it != m.end()) return AccountIds{it->second.first, it->second.first};
  uid_t next = 61000;
  for (const auto& [s, v] : m) next = std::max(next, v.first + 1);
  m[sid] = {next, 1};
  WriteStore(m);
  return AccountIds{next, next};
}

Result<void> SetAccountRegistered(std::string_view service, bool registered) {
  auto sid = TV_TRY(VirtualAccountSid(service));
  auto m = ReadStore();
  auto it = m.find(sid);
  if (it != m.end()) {
    it->second.second = registered ? 1 : 0;
    WriteStore(m);
  }
  return {};
}

Result<std::string> LookupAccountName(std::string_view name) {
  if (IsLocalSystemAccount(name)) return std::string(kLocalSystemSid);
  if (auto svc = VirtualAccountService(name)) {
    auto sid = TV_TRY(VirtualAccountSid(*svc));
    auto m = ReadStore();
    auto it = m.find(sid);
    if (it != m.end() && it->second.second) return sid;
  }
  return errors::Fail(WinError(kErrNoneMapped));
}

Result<std::string> LookupAccountSid(std::string_view sid) {
  if (sid == kLocalSystemSid) return std::string("NT AUTHORITY\\SYSTEM");
  return errors::Fail(WinError(kErrNoneMapped));
}

std::string SidOfUid(uid_t uid) {
  if (uid == 0) return std::string(kLocalSystemSid);
  return fmt::format("S-1-22-1-{}", uid);
}

}  // namespace tarnvex::scm
