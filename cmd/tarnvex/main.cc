// tarnvex: the engine's entry point.
#include <sys/prctl.h>
#include <sys/resource.h>

#include "cmd/tarnvex/run.h"
#include "internal/crypto/secret.h"

int main(int argc, char** argv) {
  // The engine holds keys: its memory stays out of core dumps and out of
  // reach of other processes of its account (a debugger, /proc/<pid>/mem),
  // and no program it starts writes a core file either.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit no_core{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &no_core);
  // Nor do the cryptographic library's copies of the keys sit in ordinary memory.
  (void)tarnvex::crypto::KeepLibraryKeysInSecretMemory();
  return tarnvex::cmd::Main(argc, argv);
}
