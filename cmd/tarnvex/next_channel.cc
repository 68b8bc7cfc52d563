// Writes the signed runtime channel of an engine build (test release key):
//   tarnvex-next-channel <engine> <sequence> <version> <out>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "internal/release/release.h"
#include "internal/runtimeupgrade/runtime_upgrade_testing.h"

int main(int argc, char** argv) {
  using namespace tarnvex;
  // The program name counts as an argument, so the four operands make argc 5. Wrong usage exits
  // with 2, failed work with 1.
  if (argc != 5) {
    std::fprintf(stderr, "usage: tarnvex-next-channel ENGINE SEQUENCE VERSION OUT\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string bytes = ss.str();
  auto digest = release::Digest(argv[1]);
  // The size comes from the bytes read here and the digest from a separate call on the path, so
  // the engine file must stay unchanged between the two for the channel to describe one build.
  if (!in || !digest) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const auto ch = vpn::testing::RuntimeChannel(*digest, static_cast<std::int64_t>(bytes.size()),
                                               std::stoull(argv[2]), argv[3]);
  auto doc = vpn::testing::RuntimeEnvelope(ch);
  if (!doc) {
    std::fprintf(stderr, "%s\n", doc.error().Message().c_str());
    return 1;
  }
  std::ofstream out(argv[4], std::ios::binary | std::ios::trunc);
  out << *doc;
  return out.good() ? 0 : 1;
}
