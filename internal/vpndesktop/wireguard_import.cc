// WireGuard drafts: a configuration chosen or pasted becomes a key-free
// draft for the page, its full text kept only in the credential vault.
#include <cerrno>
#include <filesystem>

#include "internal/codec/json.h"
#include "internal/crypto/secret.h"
#include "internal/platform/fileops.h"
#include "internal/vpndesktop/app.h"
#include "internal/webview/window.h"
#include "internal/wgclient/desktop.h"
#include "internal/wgclient/text.h"

namespace tarnvex::vpndesktop {
namespace {

using errors::Fail;
using errors::New;

// Compared with the saved profiles before a draft is stored: with 63 an import passes, with 64 it
// is refused.
constexpr std::size_t kProfileLimit = 64;

// Wipes a copy of secret material when it goes out of scope.
struct Wiped {
  // Only a reference, so the string must be declared before its wiper; the wiper is then destroyed
  // first, while the bytes still exist.
  std::string& s;
  ~Wiped() { crypto::Wipe(s.data(), s.size()); }
};

}  // namespace

// An id counts when either the settings or the installed list names it, so an entry known to just
// one of them is found too. Read with mu_ held, since it walks cfg_.
bool App::isWireGuardLocked(std::string_view id) const {
  if (cfg_.profiles) {
    for (const Profile& p : *cfg_.profiles) {
      if (p.id == id && p.protocol == wgclient::kProtocol) return true;
    }
  }
  for (const std::string& installed : wgclient::ListIDs()) {
    if (installed == id) return true;
  }
  return false;
}

void App::dropWireGuardDraftsLocked() {
  for (auto it = wg_drafts_.begin(); it != wg_drafts_.end();) {
    // A busy draft belongs to an install in progress, which still needs its entry and its secret,
    // so it stays.
    if (busy_.contains(it->first)) {
      ++it;
      continue;
    }
    (void)wgSecrets().Delete(it->first);
    it = wg_drafts_.erase(it);
  }
}

Result<WireGuardImport> App::ImportWireGuard() {
  WindowContext ctx;
  std::uint64_t generation;
  {
    // mu_ covers just the copies; the file dialog and the read run without it. The generation
    // taken here lets prepareWireGuardImport notice that the session changed meanwhile.
    std::lock_guard lock(mu_);
    if (auto refused = lockedLocked()) return Fail(*refused);
    ctx = ctx_;
    generation = session_.generation;
  }
  webview::DialogOptions options;
  options.title = "导入 WireGuard 配置（兼容协议）";
  options.filters = {{"WireGuard 配置", "*.conf"}};
  std::string path = TV_TRY(seams_.open_file(ctx, options));
  if (path.empty()) return Fail(New("已取消导入"));

  auto data = platform::ReadFileBounded(path, wgclient::kMaxConfigText);
  if (!data) {
    if (data.error().Errno() == EFBIG) return Fail(New("配置文件超过 64 KiB"));
    return Fail(data.error());
  }
  Wiped wipe{*data};
  return prepareWireGuardImport(*data, std::filesystem::path(path).stem().string(), generation);
}

Result<WireGuardImport> App::ImportWireGuardText(std::string_view text, std::string_view name) {
  std::uint64_t generation;
  {
    std::lock_guard lock(mu_);
    if (auto refused = lockedLocked()) return Fail(*refused);
    generation = session_.generation;
  }
  if (text.size() > wgclient::kMaxConfigText) return Fail(New("WireGuard 配置超过 64 KiB"));
  std::string copy(text);
  Wiped wipe{copy};
  return prepareWireGuardImport(copy, name, generation);
}

// Parses and encodes without the lock, then repeats the session checks under it before anything is
// stored.
Result<WireGuardImport> App::prepareWireGuardImport(std::string_view bytes, std::string_view name,
                                                    std::uint64_t generation) {
  wgclient::Config config = TV_TRY(wgclient::Parse(bytes));
  std::string id = TV_TRY(newWireGuardID());
  WireGuardImport draft{id, wireGuardDisplayName(name), wgclient::Public(config)};
  auto encoded = codec::EncodeJSON(config);
  // Wiped before the encoding result is looked at, so a failed encoding leaves no keys in the
  // parsed configuration either.
  crypto::Wipe(config.private_key.data(), config.private_key.size());
  for (auto& peer : config.peers) crypto::Wipe(peer.preshared_key.data(), peer.preshared_key.size());
  if (!encoded) return Fail(encoded.error());
  Wiped wipe{*encoded};

  std::lock_guard lock(mu_);
  if (auto refused = lockedLocked()) return Fail(*refused);
  if (session_.generation != generation) return Fail(New("窗口登录状态已变化"));
  if (cfg_.profiles && cfg_.profiles->size() >= kProfileLimit) return Fail(New("连接条目已达上限"));
  if (wg_drafts_.size() >= kMaxWireGuardDrafts) return Fail(New("请先完成或取消已有 WireGuard 导入"));
  // The secret goes in before the map entry. If the vault refuses it, the call returns here and no
  // draft exists without its secret.
  TV_CHECK(wgSecrets().Put(id, std::span(reinterpret_cast<const std::uint8_t*>(encoded->data()), encoded->size())));
  wg_drafts_[id] = draft;
  return draft;
}

Result<void> App::CancelWireGuardImport(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto refused = lockedLocked()) return Fail(*refused);
  auto it = wg_drafts_.find(std::string(id));
  // An unknown id succeeds, so cancelling twice, or after a lock removed the draft, is no error.
  if (it == wg_drafts_.end()) return {};
  if (busy_.contains(it->first)) return Fail(New("正在安装，请先核对结果"));
  // A secret already gone (removed outside the desktop) leaves nothing to
  // keep the draft for.
  if (auto deleted = wgSecrets().Delete(it->first); !deleted && !errors::Is(deleted.error(), keystore::ErrSecretNotFound()))
    return Fail(deleted.error());
  wg_drafts_.erase(it);
  return {};
}

}  // namespace tarnvex::vpndesktop
