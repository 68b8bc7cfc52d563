// The hidden words of the installers and the enrollment status:
// "_windows-install", "_windows-install-service", "_windows-prepare",
// "_windows-approved", "_windows-bootstrap", "_windows-import-offer",
// "_windows-activate" and "enrollment-status".
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cmd/tarnvex/run.h"
#include "internal/errors/errors.h"

namespace tarnvex::cmd {

// True when `word` is one of the words above.
bool InstallWord(std::string_view word);
errors::Result<void> installCommand(std::string_view word, std::span<const std::string> args, Output& io);

}  // namespace tarnvex::cmd
