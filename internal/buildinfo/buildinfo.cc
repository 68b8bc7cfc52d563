/*
 * Renders the build constants as one line of text or JSON and sends it to a C stream. Current
 * gathers the constants into an Info, one of the two line functions formats it, and Write joins
 * these steps and reports a failed write.
 */
#include "internal/buildinfo/buildinfo.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>

#include "internal/codec/json.h"

#include "buildinfo/values.h"

namespace tarnvex::buildinfo {

const char* Version() { return TV_BUILD_VERSION; }
const char* Commit() { return TV_BUILD_COMMIT; }
const char* BuiltAt() { return TV_BUILD_TIME; }
const char* Toolchain() { return TV_BUILD_TOOLCHAIN; }
const char* RuntimeSequenceText() { return TV_BUILD_SEQUENCE; }
// atoi yields 0 when the text does not begin with a number.
int RuntimeSequence() { return std::atoi(TV_BUILD_SEQUENCE); }

Info Current(std::string component) {
  // The values are matched to the fields of Info by position, and as all are strings, a swapped
  // pair would still compile.
  return Info{std::move(component), Version(), Commit(), BuiltAt(), Toolchain(), "windows", "amd64"};
}

std::string TextLine(const Info& i) {
  return fmt::format("{} version={} commit={} built_at={} go={} target={}/{}\n", i.component,
                     i.version, i.commit, i.built_at, i.go_version, i.goos, i.goarch);
}

std::string JSONLine(const Info& i) {
  codec::JSONWriter w(codec::JSONOptions{.escape_html = false});
  w.BeginObject();
  w.Key("component");
  w.String(i.component);
  w.Key("version");
  w.String(i.version);
  w.Key("commit");
  w.String(i.commit);
  w.Key("built_at");
  w.String(i.built_at);
  w.Key("go_version");
  w.String(i.go_version);
  w.Key("goos");
  w.String(i.goos);
  w.Key("goarch");
  w.String(i.goarch);
  w.EndObject();
  return *std::move(w).Finish() + "\n";
}

Result<void> Write(std::FILE* w, std::string component, bool json) {
  Info info = Current(std::move(component));
  std::string line = json ? JSONLine(info) : TextLine(info);
  // fwrite may only fill the stream's buffer, so the flush brings a late failure to light here.
  // EIO stands in when errno is 0.
  if (std::fwrite(line.data(), 1, line.size(), w) != line.size() || std::fflush(w) != 0)
    return errors::Fail(errors::Wrap("write", errors::FromErrno(errno ? errno : EIO)));
  return {};
}

}  // namespace tarnvex::buildinfo
