/*
 * Runs the installed engine as a child process and turns its JSON answer into acceptance or a
 * message for the user. ProbeHelper and CheckRouteHelper both test the file with protectedFile
 * before they query it, so a refused file is not executed. Both read the answer through
 * Capability, which gives RunProgram a bound of 1024 bytes and reduces every failure to an empty
 * optional. Nothing is cached, so each check asks the engine again. ListIDs stands apart and only
 * reads names in the state folder.
 */
#include "internal/wgclient/desktop.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/codec/json.h"
#include "internal/platform/fileops.h"
#include "internal/platform/folders.h"
#include "internal/wgclient/files.h"
#include "internal/wgclient/tunnel.h"

extern char** environ;

namespace tarnvex::wgclient {
namespace {

using errors::Fail;
using errors::New;

constexpr std::string_view kUnprotected = "需先由管理员安装支持 WireGuard 的受保护组件；不会提升下载目录中的程序";
constexpr std::string_view kUnsupported = "已安装保护组件尚不支持 WireGuard；请更新网络组件安装入口";
constexpr std::string_view kNoRouteEdit =
    "WireGuard 网络组件尚不支持编辑路由，请更新受保护组件后重试；现有连接未修改";

// A child killed by SIGKILL (9) gives 128 + 9 = 137, so callers can compare one integer with 0.
int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// The capability answer of the engine at `engine`, or nothing when the run
// or its answer is unusable.
std::optional<WireGuardHelperCapability> Capability(std::stop_token stop, std::chrono::steady_clock::time_point deadline,
                                                    const std::string& engine) {
  auto run = RunProgram(stop, deadline, engine, {"wireguard", "capability"}, kMaxCapability);
  if (!run || run->exit_code != 0 || run->overflow) return std::nullopt;
  // The answer must be a JSON object before it is decoded, so "[1]" is turned away here.
  auto value = codec::JSONValue::Parse(run->out);
  if (!value || !value->AsObject()) return std::nullopt;
  WireGuardHelperCapability cap;
  // Unknown fields are accepted, so an engine that reports more than these four still passes; the
  // schema comparison below decides compatibility.
  if (!codec::DecodeJSON(run->out, cap, {.allow_unknown = true})) return std::nullopt;
  if (cap.schema != kHelperSchema || !cap.supported) return std::nullopt;
  return cap;
}

}  // namespace

std::string EnginePath() { return platform::ProgramFiles() + "/Solvenor Secure Connect/tarnvex.exe"; }

Result<RunResult> RunProgram(std::stop_token stop, std::chrono::steady_clock::time_point deadline,
                             const std::string& program, const std::vector<std::string>& args,
                             std::size_t out_bound) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(errors::Wrap("pipe2", errors::FromErrno(errno)));
  platform::UniqueFd read_end(fds[0]), write_end(fds[1]);
  // argv points into these strings, so argv_store must not change once the pointers are taken.
  std::vector<std::string> argv_store = {program};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.Get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail(errors::PathError("start", program, rc));
  // The parent has to drop its own write end: while a copy stays open, read cannot report end of
  // file.
  write_end = platform::UniqueFd();

  RunResult result;
  std::optional<Error> failure;
  char buf[4096];
  while (true) {
    if (stop.stop_requested()) {
      failure = New("program run cancelled");
      break;
    }
    // Rounding down to whole milliseconds makes a remainder under 1 ms count as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failure = New("program run timed out");
      break;
    }
    pollfd p{read_end.Get(), POLLIN, 0};
    // A stop request does not wake poll, so each wait is cut to 100 ms and the loop then looks
    // again.
    int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
    if (n < 0 && errno != EINTR) {
      failure = errors::Wrap("poll", errors::FromErrno(errno));
      break;
    }
    if (n <= 0) continue;
    ssize_t got = ::read(read_end.Get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // With a bound of 1024, 1000 bytes held and 100 read, room is 24: 24 bytes are kept and
    // overflow is set. Output of exactly 1024 bytes is not an overflow.
    const std::size_t room = out_bound - std::min(out_bound, result.out.size());
    result.out.append(buf, std::min(room, static_cast<std::size_t>(got)));
    if (static_cast<std::size_t>(got) > room) {
      result.overflow = true;
      break;
    }
  }
  if (failure || result.overflow) ::kill(pid, SIGKILL);
  // The child is reaped on every way out of the loop, so no zombie remains.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (failure) return Fail(*failure);
  result.exit_code = ExitCode(status);
  return result;
}

Result<std::string> ProbeHelper(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
  const std::string engine = EnginePath();
  if (!protectedFile(engine)) return Fail(New(std::string(kUnprotected)));
  if (!Capability(stop, deadline, engine)) return Fail(New(std::string(kUnsupported)));
  return engine;
}

// The path comes from the caller, so it is tested again here. A file that fails gives
// protectedFile's own error, while a missing capability and a level below 2 share one message.
Result<void> CheckRouteHelper(std::stop_token stop, std::chrono::steady_clock::time_point deadline,
                              const std::string& engine) {
  TV_CHECK(protectedFile(engine));
  auto cap = Capability(stop, deadline, engine);
  if (!cap || !cap->route_edit || cap->route_edit_api < 2) return Fail(New(std::string(kNoRouteEdit)));
  return {};
}

Result<void> CheckInstall(const Config& c) {
  TV_CHECK(Validate(c));
  return preflight(c);
}

std::vector<std::string> ListIDs() {
  std::vector<std::string> ids;
  DIR* dir = ::opendir(StateDir().c_str());
  if (dir == nullptr) return ids;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (!name.starts_with("wg-") || !name.ends_with(".json")) continue;
    name.remove_suffix(5);
    if (ValidID(name)) ids.emplace_back(name);
  }
  ::closedir(dir);
  // readdir gives no useful order, so sorting makes the result stable.
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace tarnvex::wgclient
