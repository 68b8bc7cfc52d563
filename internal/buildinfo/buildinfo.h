// The build-information record of both programs.
#pragma once

#include <cstdio>
#include <string>

#include "internal/errors/errors.h"

namespace tarnvex::buildinfo {

struct Info {
  std::string component;
  std::string version;
  std::string commit;
  std::string built_at;
  std::string go_version;  // the toolchain that built the program
  std::string goos;
  std::string goarch;
};

// The product version, source revision, build time and runtime sequence
// fixed at build time.
const char* Version();
const char* Commit();
const char* BuiltAt();
const char* Toolchain();
const char* RuntimeSequenceText();
int RuntimeSequence();

Info Current(std::string component);

// The text line "<component> version=... commit=... built_at=... go=...
// target=windows/amd64\n".
std::string TextLine(const Info& info);

// The version record as one compact JSON line in field order, "<", ">" and
// "&" left as they are.
std::string JSONLine(const Info& info);

// Writes Current(component) to `w`: the JSON line when `json` is set, else
// the text line. Returns the write error.
Result<void> Write(std::FILE* w, std::string component, bool json);

}  // namespace tarnvex::buildinfo
