// The activity history and the bound operations on the settings.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "internal/codec/json.h"
#include "internal/platform/fileops.h"
#include "internal/vpndesktop/app.h"
#include "internal/desktopfiles/private_write.h"

namespace tarnvex::vpndesktop {

namespace {

constexpr std::size_t kMaxActivityBytes = 2 * 1024 * 1024;

}  // namespace

// Accepts an empty profile because window events such as "window-lock" belong to no connection.
// Loading and recording share this test, so an event accepted for recording also passes it when
// the file is read back.
bool validActivity(const codec::Time& time, std::string_view action, std::string_view profile,
                   std::string_view result) {
  return !time.IsZero() && IsEventToken(action) && IsEventToken(result) && (profile.empty() || IsProfileName(profile));
}

// Fills `events_` only if the whole file passes. Any failure other than a missing file sets
// `history_blocked_`, which makes saveActivityLocked refuse to write, so the unreadable file stays
// as it was.
void App::loadActivity() {
  const std::string path = activityPath();
  if (auto ok = checkPrivate(path); !ok) {
    // A missing file is the normal first start: the history begins empty and saving stays enabled.
    if (ok.error().Errno() == ENOENT) return;
    history_blocked_ = true;
    history_warning_ = "历史记录未能读取，原文件保留；本次仅显示内存记录。";
    return;
  }
  auto fd = platform::OpenNoFollow(path);
  if (!fd) {
    history_blocked_ = true;
    history_warning_ = "历史记录未能读取，原文件保留。";
    return;
  }
  auto malformed = [&] {
    history_blocked_ = true;
    history_warning_ = "历史记录格式异常，原文件保留；本次仅显示内存记录。";
  };
  // The read is bounded at 2 MiB, and a failed read is treated like malformed content.
  auto data = platform::ReadFdBounded(fd->Get(), kMaxActivityBytes, path);
  if (!data || !codec::ValidateJSON(*data)) return malformed();
  ActivityFile file;
  // Unknown fields are tolerated, but a version other than 1 blocks the history instead of being
  // rewritten as version 1.
  if (!codec::DecodeJSON(*data, file, {.allow_unknown = true}) || file.version != 1) return malformed();
  std::vector<DiagnosticEvent> events = file.events ? std::move(*file.events) : std::vector<DiagnosticEvent>{};
  // A longer list is rejected, not trimmed. eventLocked trims before it saves, so files written
  // here hold at most `kActivityLimit` events.
  if (events.size() > kActivityLimit) return malformed();
  // One invalid event rejects the whole file; dropping just that event would lose it at the next
  // save.
  for (const DiagnosticEvent& e : events) {
    if (!validActivity(e.time, e.action, e.profile, e.result)) {
      history_blocked_ = true;
      history_warning_ = "历史记录格式异常，原文件保留。";
      return;
    }
  }
  events_ = std::move(events);
}

Result<void> App::saveActivityLocked() {
  // Without this check the next event would replace the preserved file with the in-memory records
  // alone.
  if (history_blocked_) return errors::Fail(errors::New("activity file preserved after load failure"));
  const std::string path = activityPath();
  TV_CHECK(preparePrivateDir(std::filesystem::path(path).parent_path().string(), "invalid activity directory"));
  // An existing activity file that is not private is never overwritten.
  if (auto ok = checkPrivate(path); !ok && ok.error().Errno() != ENOENT) return errors::Fail(ok.error());
  ActivityFile file{.version = 1, .events = events_};
  std::string data = TV_TRY(codec::EncodeJSON(file));
  return replacePrivateFile(path, ".activity-", data);
}

// Needs the mutex held. A failed save becomes a warning for GetActivityHistory, so the caller's
// operation still succeeds.
void App::eventLocked(std::string_view action, std::string_view profile, std::string_view result) {
  DiagnosticEvent e{.time = codec::Time::FromSystem(Now()).UTC(),
                    .action = std::string(action),
                    .profile = std::string(profile),
                    .result = std::string(result)};
  // An invalid event is dropped silently, before memory or disk changes; on disk it would make the
  // next load reject the file.
  if (!validActivity(e.time, e.action, e.profile, e.result)) return;
  events_.push_back(std::move(e));
  // Drops the oldest events from the front: with 2001 events and a limit of 2000, only the first
  // is erased.
  if (events_.size() > kActivityLimit) events_.erase(events_.begin(), events_.end() - kActivityLimit);
  // Each save writes the full list, so a success also stores events whose own save failed, and the
  // warning can go. While the history is blocked, the load warning stays.
  if (saveActivityLocked()) {
    history_warning_.clear();
  } else if (!history_blocked_) {
    history_warning_ = "记录暂未写入磁盘，请检查本机存储；当前操作结果不受影响。";
  }
}

// Compares each row with the last "state:session" key of its profile and records only changes. A
// first "connected:s1" gives "connection-state", the same row again gives nothing, and a later
// "connected:s2" gives "session-established".
void App::observeConnectionsLocked(const std::vector<ObservedConnection>& rows) {
  for (const ObservedConnection& row : rows) {
    // eventLocked drops a result that is not an event token, so such a state is replaced before it
    // is used.
    const std::string state = IsEventToken(row.state) ? row.state : "unknown";
    const std::string key = state + ":" + row.session_id;
    auto it = observed_.find(row.profile);
    if (it != observed_.end() && it->second == key) continue;
    const bool had = it != observed_.end();
    const char* action =
        had && state == "connected" && !row.session_id.empty() ? "session-established" : "connection-state";
    observed_[row.profile] = key;
    eventLocked(action, row.profile, state);
  }
}

Result<ActivityHistory> App::GetActivityHistory() {
  std::lock_guard lock(mu_);
  if (auto refusal = lockedLocked()) return errors::Fail(*refusal);
  ActivityHistory h;
  // `events_` runs oldest to newest; the reverse iterators return the newest first.
  h.events.emplace(events_.rbegin(), events_.rend());
  h.limit = static_cast<std::int64_t>(kActivityLimit);
  h.warning = history_warning_;
  return h;
}

// Updates the entry with the same id or appends a new one, after settling which protocol it may
// carry.
Result<void> App::SaveProfile(const Profile& entry) {
  std::lock_guard lock(mu_);
  if (auto refusal = lockedLocked()) return errors::Fail(*refusal);
  if (!validProfile(entry)) return errors::Fail(errors::New("连接信息无效"));
  Profile p = entry;
  const std::vector<Profile>& list = *cfg_.profiles;
  auto existing = std::find_if(list.begin(), list.end(), [&](const Profile& q) { return q.id == p.id; });
  auto stored_as = [&](std::string_view protocol) { return existing != list.end() && existing->protocol == protocol; };
  // WireGuard and OpenVPN profiles come only from their import flows; an
  // entry keeps the protocol its profile has.
  if (stored_as("openvpn")) {
    p.protocol = "openvpn";
  } else if (p.protocol == "openvpn") {
    return errors::Fail(errors::New("OpenVPN 类型只能由配置导入流程创建"));
  } else if (stored_as("wireguard")) {
    p.protocol = "wireguard";
  } else if (p.protocol == "wireguard") {
    return errors::Fail(errors::New("WireGuard 类型只能由配置导入流程创建"));
  }
  // The change is made on a copy and saved before `cfg_` takes it, so a failed save leaves the
  // settings in memory as they were.
  Configuration next = cfg_;
  auto& entries = *next.profiles;
  auto slot = std::find_if(entries.begin(), entries.end(), [&](const Profile& q) { return q.id == p.id; });
  if (slot != entries.end()) {
    *slot = p;
  } else {
    // The limit applies to new ids only; with 64 entries, existing ones can still be updated.
    if (entries.size() >= 64) return errors::Fail(errors::New("连接条目已达上限"));
    entries.push_back(p);
  }
  TV_CHECK(saveConfig(path_, next));
  cfg_ = std::move(next);
  eventLocked("profile-display-update", p.id, "accepted");
  return {};
}

Result<void> App::SetTheme(std::string_view theme) {
  std::lock_guard lock(mu_);
  if (auto refusal = lockedLocked()) return errors::Fail(*refusal);
  if (theme != "light" && theme != "dark" && theme != "system") return errors::Fail(errors::New("主题无效"));
  Configuration next = cfg_;
  next.theme = std::string(theme);
  TV_CHECK(saveConfig(path_, next));
  cfg_ = std::move(next);
  return {};
}

}  // namespace tarnvex::vpndesktop
