// The enrollment words of the engine: "issue-connection" (the server's
// signed answer to a client's request), "invite" (joining an invitation, and
// the invitation server's words) and "network" (signed network allocations).
#pragma once

#include <span>
#include <string>

#include "cmd/tarnvex/run.h"
#include "internal/errors/errors.h"

namespace tarnvex::cmd {

errors::Result<void> enrollmentCommand(std::span<const std::string> args, Output& io);
errors::Result<void> invitationCommand(std::span<const std::string> args, Output& io);
errors::Result<void> invitationJoinCommand(const std::string& code_file,
                                           const std::string& state_dir,
                                           const std::string& key_store, const std::string& out,
                                           Output& io);
errors::Result<void> networkCommand(std::span<const std::string> args, Output& io);
errors::Result<void> stageNetworkUpdate(std::span<const std::string> args, Output& io);

}  // namespace tarnvex::cmd
