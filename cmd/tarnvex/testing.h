// Running the engine's commands in tests: in this process through run(), or
// as the real program (or any other program) with its output captured.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/tarnvex/run.h"

extern char** environ;

namespace tarnvex::cmd::testing {

struct Exit {
  int status = -1;
  std::string out, err;
};

inline std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The command in this process, with what Main would print.
inline Exit In(const std::vector<std::string>& args) {
  Output io;
  auto r = run(args, io);
  Exit e{r ? 0 : 1, (r || io.record_on_failure) ? io.out : "", io.err};
  if (!r) e.err += "tarnvex: " + r.error().Message() + "\n";
  return e;
}

// `program` (found on PATH when it has no slash) with `args`; standard
// output and error captured through files of a private temporary folder.
inline Exit Spawn(const std::string& program, const std::vector<std::string>& args) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarnvex-run-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(tmpl.data());
  const std::string out = (dir / "out").string(), err = (dir / "err").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  Exit e;
  if (posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    e.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  e.out = Slurp(out);
  e.err = Slurp(err);
  std::filesystem::remove_all(dir);
  return e;
}

// The real engine program.
inline Exit Program(const std::vector<std::string>& args) {
  return Spawn(TV_TARNVEX_BIN, args);
}

}  // namespace tarnvex::cmd::testing
