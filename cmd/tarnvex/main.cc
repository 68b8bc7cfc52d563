// tarnvex: the engine's entry point.
#include <cstdio>
#include <string_view>

#include "internal/buildinfo/buildinfo.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("tarnvex: usage: tarnvex <command> [flags]\n", stderr);
    return 1;
  }
  std::string_view word = argv[1];
  if (word == "version") {
    std::fputs(tarnvex::buildinfo::TextLine(tarnvex::buildinfo::Current("corvane-vpn")).c_str(),
               stdout);
    return 0;
  }
  std::fprintf(stderr, "tarnvex: %.*s is not available in this build\n",
               static_cast<int>(word.size()), word.data());
  return 1;
}
