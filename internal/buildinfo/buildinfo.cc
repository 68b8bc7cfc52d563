#include "internal/buildinfo/buildinfo.h"

#include <fmt/format.h>

#include <cstdlib>

#include "buildinfo/values.h"

namespace tarnvex::buildinfo {

const char* Version() { return TV_BUILD_VERSION; }
const char* Commit() { return TV_BUILD_COMMIT; }
const char* BuiltAt() { return TV_BUILD_TIME; }
const char* Toolchain() { return TV_BUILD_TOOLCHAIN; }
const char* RuntimeSequenceText() { return TV_BUILD_SEQUENCE; }
int RuntimeSequence() { return std::atoi(TV_BUILD_SEQUENCE); }

Info Current(std::string component) {
  return Info{std::move(component), Version(), Commit(), BuiltAt(), Toolchain(), "windows", "amd64"};
}

std::string TextLine(const Info& i) {
  return fmt::format("{} version={} commit={} built_at={} go={} target={}/{}\n", i.component,
                     i.version, i.commit, i.built_at, i.go_version, i.goos, i.goarch);
}

}  // namespace tarnvex::buildinfo
