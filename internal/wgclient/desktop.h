// What the desktop needs of the engine side before it asks for elevation:
// the engine at its fixed path and its capability answer, the pre-install
// check, and the installed ids in the state folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/codec/record.h"
#include "internal/errors/errors.h"
#include "internal/wgclient/config.h"

namespace tarnvex::wgclient {

inline constexpr std::string_view kHelperSchema = "corvane.wireguard-helper/v1";
inline constexpr std::size_t kMaxCapability = 1024;

// The engine's answer to "wireguard capability".
struct WireGuardHelperCapability {
  std::string schema;
  bool supported = false;
  bool route_edit = false;
  std::int64_t route_edit_api = 0;

  static codec::FieldList Fields() {
    return {codec::Field<&WireGuardHelperCapability::schema>("schema"),
            codec::Field<&WireGuardHelperCapability::supported>("supported"),
            codec::Field<&WireGuardHelperCapability::route_edit>("route_edit").OmitEmpty(),
            codec::Field<&WireGuardHelperCapability::route_edit_api>("route_edit_api").OmitEmpty()};
  }
};

// "<Program Files>/Solvenor Secure Connect/tarnvex.exe"
std::string EnginePath();

// The outcome of one plain program run.
struct RunResult {
  int exit_code = -1;  // 128 + signal when killed
  std::string out;     // standard output, at most the bound asked for
  bool overflow = false;
};

// Runs `program` with `args` (no shell), standard input and error on
// /dev/null, keeping at most `out_bound` bytes of standard output. The run
// is killed at `deadline` or when `stop` is requested ("program run timed
// out" / "program run cancelled").
Result<RunResult> RunProgram(std::stop_token stop, std::chrono::steady_clock::time_point deadline,
                             const std::string& program, const std::vector<std::string>& args,
                             std::size_t out_bound);

// The protected engine that answers the capability query with support; its
// path.
Result<std::string> ProbeHelper(std::stop_token stop, std::chrono::steady_clock::time_point deadline);
// The engine at `engine` can edit routes (interface level 2 or later).
Result<void> CheckRouteHelper(std::stop_token stop, std::chrono::steady_clock::time_point deadline,
                              const std::string& engine);

// Validate, then the system route-table check.
Result<void> CheckInstall(const Config& c);

// The installed ids: "wg-*.json" names of the state folder, sorted; empty
// when the folder cannot be read.
std::vector<std::string> ListIDs();

}  // namespace tarnvex::wgclient
