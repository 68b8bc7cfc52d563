// A stand-in for the system's elevation prompt, for the desktop soak
// (scripts/desktop-soak.sh): a staged copy, set-user-ID root and runnable
// only by the soak's account, lies on a tmpfs of a mount namespace of the
// soak's own (it goes with that namespace) and is mounted over the prompt
// program there. It takes the prompt's command line
//   [--disable-internal-agent] /absolute/program args...
// and answers as the cue file of its caller's account says
// (/run/tarnvex-elevation-standin/<uid>/cue):
//   line 1: "accept" runs the program as root, "accept S" does so after S
//           seconds (a user who takes a while to answer the prompt),
//           anything else declines (126)
//   line 2: the platform root the program acts on
// The cue file must be root's and writable by no one else; each answer is
// appended to the log beside it ("accept PROGRAM" or "decline PROGRAM").
// Soaks of different accounts may run side by side.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#ifndef TV_STANDIN_DIR
#define TV_STANDIN_DIR "/run/tarnvex-elevation-standin"
#endif

namespace {

bool RootOnly(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

std::string CueDir() { return std::string(TV_STANDIN_DIR) + "/" + std::to_string(getuid()); }

void Log(const std::string& line) {
  const std::string path = CueDir() + "/log";
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!write(fd, text.data(), text.size());
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  while (first < argc && std::strncmp(argv[first], "--", 2) == 0) ++first;
  if (first >= argc || argv[first][0] != '/') {
    std::fprintf(stderr, "elevation stand-in: an absolute program path is needed\n");
    return 127;
  }
  const std::string cue_path = CueDir() + "/cue";
  if (geteuid() != 0 || !RootOnly(cue_path)) {
    std::fprintf(stderr, "elevation stand-in: no cue of root's\n");
    return 127;
  }
  std::ifstream cue(cue_path);
  std::string answer, root;
  std::getline(cue, answer);
  std::getline(cue, root);
  if (answer != "accept" && !answer.starts_with("accept ")) {
    Log("decline " + std::string(argv[first]));
    return 126;
  }
  Log("accept " + std::string(argv[first]));
  if (answer.size() > 7) sleep(static_cast<unsigned>(std::atoi(answer.c_str() + 7)));
  if (setgroups(0, nullptr) != 0 || setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0) {
    std::perror("elevation stand-in: become root");
    return 127;
  }
  // As the prompt does: a clean environment, the platform root of the soak.
  clearenv();
  setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
  if (!root.empty()) setenv("TVX_PLATFORM_ROOT", root.c_str(), 1);
  if (chdir("/") != 0) return 127;
  std::vector<char*> args(argv + first, argv + argc);
  args.push_back(nullptr);
  execv(args[0], args.data());
  std::perror("elevation stand-in: run");
  return 127;
}
