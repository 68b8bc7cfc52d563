// The desktop's update folder: private job folders under one update root,
// their records, and the update helper that installs a downloaded client
// once the client has ended.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/accessupdate/accessupdate.h"
#include "internal/codec/record.h"
#include "internal/errors/errors.h"

namespace tarnvex::accessupdate {

inline constexpr std::size_t kMaxJobRecord = 4096;
inline constexpr std::string_view kHelperFlag = "--corvane-access-update-helper";

// "job.json": the hand-over from the client to the helper.
struct Job {
  std::int64_t pid = 0;
  std::string target;
  std::uint64_t minimum = 0;
  std::string previous_sha256;
  static codec::FieldList Fields() {
    return {codec::Field<&Job::pid>("pid"), codec::Field<&Job::target>("target"),
            codec::Field<&Job::minimum>("minimum"), codec::Field<&Job::previous_sha256>("previous_sha256")};
  }
};

// "transaction.json": the state of the installation a job started.
struct Transaction {
  std::string state;
  std::string target;
  std::string backup;
  std::string previous;
  std::string candidate;
  static codec::FieldList Fields() {
    return {codec::Field<&Transaction::state>("state"), codec::Field<&Transaction::target>("target"),
            codec::Field<&Transaction::backup>("backup"), codec::Field<&Transaction::previous>("previous"),
            codec::Field<&Transaction::candidate>("candidate")};
  }
};

// "result.json": why the helper failed.
struct HelperResult {
  std::string error;
  std::string state;
  static codec::FieldList Fields() {
    return {codec::Field<&HelperResult::error>("error"), codec::Field<&HelperResult::state>("state")};
  }
};

// The user's configuration folder + "SolvenorVPN/updates".
Result<std::string> RootDir();
// A new private "job-" folder under the (private) update root.
Result<std::string> MakeJob();
// Accepts only a clean direct "job-" child of the update root; both must be private.
Result<void> ValidateJob(const std::string& dir);
// The job record and the verified client channel of a job folder whose
// artifact is still the signed one.
Result<std::pair<Job, Channel>> ReadJob(const std::string& dir);
Result<Transaction> CurrentTransaction(const std::string& dir);
// The transaction's state, or empty when it cannot be read.
std::string ResultState(const std::string& dir);
// The error a failed update helper recorded in the job's "result.json"
// (state "error"), or empty when there is none or it cannot be read.
std::string HelperFailure(const std::string& dir);

// Gives the path the private access rule: LocalSystem and the current user
// only (inherited by the contents of a folder).
Result<void> Secure(const std::string& path, bool directory);
// The reader's check of that rule.
Result<void> Private(const std::string& path);

// Replaces `path` atomically with the compact JSON of `record` and a newline.
Result<void> writeJSONText(const std::string& path, std::string_view json);
template <class T>
Result<void> WriteJSON(const std::string& path, const T& record) {
  std::string text = TV_TRY(codec::EncodeJSON(record));
  return writeJSONText(path, text);
}
// Moves `from` over `to` and flushes the folder.
Result<void> replaceRecord(const std::string& from, const std::string& to);

// Writes a marker file (mode 0600, no newline), replacing an existing one.
Result<void> WriteMarker(const std::string& path, std::string_view text);

// Whether the process still runs (a process that cannot be examined counts
// as running).
bool alive(std::int64_t pid);

// The fixed installation folder and its executable.
std::string InstallFolder();
std::string InstallExecutable();
// The installation folder, when the running executable is the installed one.
Result<std::string> AppTarget(const std::string& exe);
Result<void> validateInstall(const std::string& dir, const Job& job, const Channel& channel);
// Starts the verified setup program elevated (without waiting for it) and
// records "installer-started".
Result<void> install(const std::string& dir, const Job& job, const Channel& channel);
// The update helper mode's whole work.
Result<void> RunHelper(const std::string& dir);
// The update-trial acknowledgement; always fails on this platform.
Result<void> Acknowledge(const std::string& dir);

// The program that asks for administrator rights: none when this process
// already has them, else pkexec.
std::vector<std::string> ElevationAsker();

// The installed program's flag for the elevated side of an update.
inline constexpr std::string_view kSetupFlag = "--corvane-access-update-setup";

// What the elevated side writes on its standard output once the setup
// program has started.
inline constexpr std::string_view kSetupStarted = "setup-started\n";

// Starts `runner` (the installed program, root's) with elevation, through
// `asker` when it is not empty, as `runner kSetupFlag cwd`, with the program
// open at `program_fd` as its standard input. The runner's RunElevatedSetup
// decides whether that program runs. Waits (as long as the user takes to
// answer the prompt) until the runner reports the setup program started,
// then returns without waiting for it; an elevation that ends before that
// report (declined, refused, no authentication agent, the runner's own
// refusal) is an error that names the cause.
Result<void> StartElevated(int program_fd, const std::string& cwd,
                           const std::vector<std::string>& asker = ElevationAsker(),
                           const std::string& runner = InstallExecutable());

// The elevated side, with the setup program on standard input: verifies the
// client channel of the job folder `dir` (opened once, not through a link)
// against the built-in release key (a newer release than this program's
// own) and the program, which must be opened and arrive whole within 10 s,
// against that channel; only then runs a sealed copy of it in a new folder
// that only root can write (removed when it ends, and by a later run when a
// killed run left it), reports kSetupStarted on standard output and
// returns the program's exit status. The program starts afresh, whatever
// its caller's state: umask 022, the system's first process's resource
// limits, default signal handling with nothing blocked, a session of its
// own, /dev/null as its standard streams and no descriptor but those and
// its own copy. The caller's terminal signals do not end this side.
Result<int> RunElevatedSetup(const std::string& dir);

// What `install` starts the setup program with: StartElevated, or a test's
// stand-in when one is set (empty restores StartElevated).
using ElevationStart = std::function<Result<void>(const std::string& program, const std::string& cwd, int keep_fd)>;
void SetElevationStartForTesting(ElevationStart start);

}  // namespace tarnvex::accessupdate
