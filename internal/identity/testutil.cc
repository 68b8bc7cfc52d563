/*
 * Runs shell commands for the identity tests, feeding input from a temporary file and collecting
 * standard output, and probes whether Python can import the needed modules.
 */
#include "internal/identity/testutil.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace tarnvex::identity::testing {

std::optional<std::string> RunWithInput(const std::string& command, const std::string& input) {
  char path[] = "/tmp/identity-test-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return std::nullopt;
  close(fd);
  {
    std::ofstream f(path, std::ios::binary);
    f << input;
  }
  // popen gives a pipe in one direction only, so the input has to come from the file.
  std::string full = command + " < " + path;
  FILE* p = popen(full.c_str(), "r");
  std::string out;
  if (p != nullptr) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  }
  int status = p != nullptr ? pclose(p) : -1;
  // Unlinked only after pclose, because the shell opens the file by name.
  unlink(path);
  // A raw wait status: exit code 1 arrives as 256, and -1 means popen or pclose failed.
  if (status != 0) {
    ADD_FAILURE() << command << " failed: " << out;
    return std::nullopt;
  }
  return out;
}

bool HavePythonCryptography() {
  // Set on the first call, so Python starts once per process.
  static const bool have =
      std::system(
          "python3 -c 'from cryptography.hazmat.primitives.asymmetric import mldsa, ed25519; "
          "from cryptography import x509' >/dev/null 2>&1") == 0;
  return have;
}

std::string Script(const char* name) {
  return std::string(TV_TESTDATA_DIR) + "/identity/" + name;
}

}  // namespace tarnvex::identity::testing
