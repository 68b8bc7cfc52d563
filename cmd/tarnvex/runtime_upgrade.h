// The engine upgrade words of the command line.
#pragma once

#include <span>
#include <string>

#include "cmd/tarnvex/run.h"
#include "internal/errors/errors.h"

namespace tarnvex::cmd {

// runtime-stage (`stage` set) and runtime-upgrade.
errors::Result<void> runtimeUpgradeEntry(std::span<const std::string> args, bool stage, Output& io);

}  // namespace tarnvex::cmd
