// The elevated side of an update as the installed desktop program runs it
// (`<program> --corvane-access-update-setup DIR`, the setup program on
// standard input), for the tests.
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/accessupdate/jobs.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != tarnvex::accessupdate::kSetupFlag) return 2;
  auto ran = tarnvex::accessupdate::RunElevatedSetup(argv[2]);
  if (ran) return *ran;
  std::fprintf(stderr, "elevated client setup: %s\n", ran.error().Message().c_str());
  return 1;
}
