// Policy delivery for an installed profile with a policy endpoint: the engine
// service pulls releases with its own identity and hands them over the
// profile's policy pipe to the network manager, which alone rewrites the
// installed profile. The manager keeps the last release that changed the
// profile as a watermark file beside it ("<profile file>.policy"), and every
// start of the tunnel passes the may-connect rule against it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/codec/record.h"
#include "internal/errors/errors.h"
#include "internal/identity/bundle.h"
#include "internal/profile/policy_release.h"
#include "internal/profile/runtime_config.h"
#include "internal/windowsipc/pipe.h"

namespace tarnvex::vpn {

// The request on the policy pipe: a freshly pulled release, or none when the
// engine only asks whether it may connect.
struct windowsPolicyCall {
  std::optional<PolicyRelease> Release;

  static codec::FieldList Fields() {
    return {codec::Field<&windowsPolicyCall::Release>("release").OmitEmpty()};
  }
  friend bool operator==(const windowsPolicyCall&, const windowsPolicyCall&) = default;
};

// The manager's answer: whether the engine may connect now, and the failure
// (at most 512 bytes) of applying the carried release.
struct windowsPolicyReply {
  bool Permit = false;
  std::string Error;

  static codec::FieldList Fields() {
    return {codec::Field<&windowsPolicyReply::Permit>("permit"),
            codec::Field<&windowsPolicyReply::Error>("error").OmitEmpty()};
  }
  friend bool operator==(const windowsPolicyReply&, const windowsPolicyReply&) = default;
};

// Serves `listener` on one task, one connection after another, each handed
// to `serve` and closed afterwards; `stop` (or the returned function, which
// also waits for the task) ends serving and shuts an open connection down.
std::function<void()> servePipe(std::stop_token stop, std::unique_ptr<windowsipc::Listener> listener,
                                std::function<void(windowsipc::Conn&, std::stop_token)> serve);

// "\\.\pipe\trevlon-solvenor-vpn-<profile>-policies"
std::string windowsPolicyPipe(std::string_view profile);

// The protected access list of the files the manager writes beside the
// profile: full access for LocalSystem and Administrators, read access for
// the profile's owner and its engine account, nothing inherited.
std::string protectedProfileDACL(std::string_view owner_sid, std::string_view engine_sid);

// Replaces `target` with `data` through a temporary file named `temp_prefix`
// plus a random suffix in the target's folder, which gets the protected
// access list of `config`'s accounts before anything is written. The data is
// flushed and the temporary file moved over the target, written through; the
// temporary file never outlives the call.
Result<void> replaceProtectedFile(const std::string& target, std::string_view data, std::string_view temp_prefix,
                                  const RuntimeConfig& config);

// The stored watermark of the profile at `path` (none when there is none),
// checked as of its own issue against the pinned server `pin`.
Result<std::optional<PolicyRelease>> windowsPolicyWatermark(const std::string& path, const RuntimeConfig& config,
                                                            const identity::Bundle& pin);

// Nothing when the profile may connect: it validates now and, with a
// watermark, runs exactly the active allocation the watermark carries (or a
// newer one). Else "policy revoked or pending verified installation".
Result<void> windowsPolicyMayConnect(const std::string& path, const RuntimeConfig& config,
                                     const identity::Bundle& pin);

// The protected replacement of the watermark, the profile file and the
// catalogue watermark: the target's folder (and an existing target) must be
// trusted system paths.
Result<void> putWindowsPolicy(const std::string& target, std::string_view data, const RuntimeConfig& config);

// Engine side: one call on the policy pipe, whose server must be LocalSystem.
// A reply carrying an error comes back as that error; otherwise the permit.
Result<bool> windowsPolicyExchange(std::stop_token stop, std::string_view profile,
                                   const std::optional<PolicyRelease>& release);

// Engine side: pulls the release every 10 s (the first at once) and hands it
// to the manager, until `stop`. Failures wait for the next cycle.
void windowsPolicyWorker(std::stop_token stop, const std::string& path, std::string_view profile);

// Engine side: true without a policy endpoint; otherwise the manager's permit.
bool windowsPolicyPermit(std::stop_token stop, const RuntimeConfig& config, std::string_view profile);

// Engine side: the policy worker and the resource pipe server of a profile
// with a policy endpoint, running while the object lives (nothing without an
// endpoint). The worker is stopped and waited for before the server.
class EnginePolicyTasks {
 public:
  EnginePolicyTasks() = default;
  EnginePolicyTasks(EnginePolicyTasks&& other) noexcept
      : stopResources_(std::exchange(other.stopResources_, nullptr)),
        worker_(std::move(other.worker_)),
        chain_(std::move(other.chain_)) {}
  EnginePolicyTasks& operator=(EnginePolicyTasks&&) = delete;
  ~EnginePolicyTasks();

  static Result<EnginePolicyTasks> Start(std::stop_token stop, const std::string& path, std::string_view profile,
                                         const RuntimeConfig& started);

 private:
  std::function<void()> stopResources_;
  std::unique_ptr<std::jthread> worker_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> chain_;
};

}  // namespace tarnvex::vpn
