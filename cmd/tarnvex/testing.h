// Running the engine's commands in tests: in this process through run(), or
// as the real program (or any other program) with its output captured; and
// what of a stored identity a running process holds in ordinary memory.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tarnvex/run.h"
#include "internal/codec/encoding.h"
#include "internal/identity/bundle.h"
#include "internal/keystore/keystore.h"
#include "internal/platform/testing.h"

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
  const platform::testing::TempFolder folder("tv-run-");
  const std::filesystem::path dir = folder.Path();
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
  return e;
}

// The real engine program.
inline Exit Program(const std::vector<std::string>& args) {
  return Spawn(TV_TARNVEX_BIN, args);
}

// The readable memory of a process that stays in core dumps: every readable
// mapping not marked to be left out of them (which the memory for secrets is).
inline std::vector<std::string> OrdinaryMemory(pid_t pid) {
  std::vector<std::string> regions;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return regions;
  std::string line;
  unsigned long long start = 0, end = 0;
  bool readable = false;
  std::string name;
  while (std::getline(smaps, line)) {
    unsigned long long a = 0, b = 0;
    char perms[8] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %7s", &a, &b, perms) == 3 && line.find(':') > line.find(' ')) {
      start = a, end = b, readable = perms[0] == 'r';
      const auto slash = line.find_first_of("/[");
      name = slash == std::string::npos ? "" : line.substr(slash);
      continue;
    }
    if (!line.starts_with("VmFlags:")) continue;
    const bool undumped = (line + " ").find(" dd ") != std::string::npos;
    if (!readable || undumped || name == "[vvar]" || name == "[vsyscall]") continue;
    std::string bytes(end - start, '\0');
    const ssize_t n = ::pread(mem, bytes.data(), bytes.size(), static_cast<off_t>(start));
    if (n > 0) regions.push_back(bytes.substr(0, static_cast<std::size_t>(n)));
  }
  ::close(mem);
  return regions;
}

// The text of the identity's item in the vault folder `vault`; empty when
// there is none.
inline std::string IdentityVaultItem(const std::string& vault) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(vault, ec)) {
    if (entry.path().filename().string().starts_with(keystore::kCredentialService)) return Slurp(entry.path());
  }
  return {};
}

// What of the identity stored as the vault item `item` (its unpadded base64
// text) is in the ordinary memory of process `pid`: its text, in chunks of
// 100 characters, and the private seeds of its record. Empty when nothing;
// otherwise what was found, or why the search could not run.
inline std::string StoredIdentityInOrdinaryMemory(pid_t pid, std::string_view item) {
  std::vector<std::uint8_t> record(codec::Base64DecodedMaxLen(item.size()));
  auto n = codec::Base64DecodeTo(item, codec::Base64Padding::kUnpadded, record);
  if (item.empty() || !n) return "the vault item is not unpadded base64";
  record.resize(*n);
  auto secrets = identity::DecodeSecrets(record);
  if (!secrets) return "the vault item holds no identity: " + secrets.error().Message();
  const std::vector<std::string> memory = OrdinaryMemory(pid);
  if (memory.empty()) return "the process's memory could not be read";
  auto found = [&](std::string_view needle) {
    for (const std::string& region : memory) {
      if (region.find(needle) != std::string::npos) return true;
    }
    return false;
  };
  constexpr std::size_t kChunk = 100;
  std::size_t chunks = 0, chunks_found = 0;
  for (std::size_t at = 0; at + kChunk <= item.size(); at += kChunk, ++chunks) chunks_found += found(item.substr(at, kChunk));
  std::string what;
  if (chunks_found > 0)
    what += std::to_string(chunks_found) + " of " + std::to_string(chunks) + " chunks of the vault item's text; ";
  if (found(codec::AsText(std::span(secrets->ed25519).first(32)))) what += "the Ed25519 seed; ";
  if (found(codec::AsText(secrets->mldsa65_seed))) what += "the ML-DSA seed; ";
  return what;
}

}  // namespace tarnvex::cmd::testing
