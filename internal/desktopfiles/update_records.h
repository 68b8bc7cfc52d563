// The records of the desktop's client self-update and engine component
// updates.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "internal/codec/record.h"
#include "internal/errors/errors.h"
#include "internal/runtimeupgrade/runtime_upgrade.h"

namespace tarnvex::vpndesktop {

// The client update view.
struct ClientUpdate {
  std::string current;
  std::uint64_t sequence = 0;
  std::string state;
  std::string version;
  std::string origin;
  std::string checked_at;
  std::string error;
  std::int64_t done = 0;
  std::int64_t total = 0;
  static codec::FieldList Fields() {
    return {codec::Field<&ClientUpdate::current>("current"),
            codec::Field<&ClientUpdate::sequence>("sequence"),
            codec::Field<&ClientUpdate::state>("state"),
            codec::Field<&ClientUpdate::version>("version").OmitEmpty(),
            codec::Field<&ClientUpdate::origin>("origin"),
            codec::Field<&ClientUpdate::checked_at>("checked_at").OmitEmpty(),
            codec::Field<&ClientUpdate::error>("error").OmitEmpty(),
            codec::Field<&ClientUpdate::done>("done"),
            codec::Field<&ClientUpdate::total>("total")};
  }
};

// "state.json" in the update root: the anti-rollback floor and the job
// folder of the last complete download.
struct ClientUpdateRecord {
  std::uint64_t minimum = 0;
  std::string job;
  static codec::FieldList Fields() {
    return {codec::Field<&ClientUpdateRecord::minimum>("minimum"),
            codec::Field<&ClientUpdateRecord::job>("job").OmitEmpty()};
  }
};

// Reads "state.json" (a missing file gives the build's floor and no job).
Result<ClientUpdateRecord> readClientUpdateRecord();
Result<void> saveClientUpdateRecord(const ClientUpdateRecord& record);
std::string updateRecordFile(const std::string& root);

// The stop request of a running check or download.
using CancelFunc = std::shared_ptr<std::stop_source>;

// The App's client updater state.
struct ClientUpdater {
  ClientUpdate view;
  std::string channel;  // the envelope bytes as last fetched or restored
  std::string job;
  CancelFunc cancel;
  std::function<void()> quit;
  std::string trial;
};

// The engine component update view of one connection.
struct RuntimeUpdate {
  std::string profile;
  std::string current;
  std::string state;
  std::string version;
  std::string origin;
  std::string error;
  std::int64_t done = 0;
  std::int64_t total = 0;
  std::optional<vpn::RuntimeUpgradeReceipt> receipt;
  static codec::FieldList Fields() {
    return {codec::Field<&RuntimeUpdate::profile>("profile"),
            codec::Field<&RuntimeUpdate::current>("current"),
            codec::Field<&RuntimeUpdate::state>("state"),
            codec::Field<&RuntimeUpdate::version>("version").OmitEmpty(),
            codec::Field<&RuntimeUpdate::origin>("origin"),
            codec::Field<&RuntimeUpdate::error>("error").OmitEmpty(),
            codec::Field<&RuntimeUpdate::done>("done"),
            codec::Field<&RuntimeUpdate::total>("total"),
            codec::Field<&RuntimeUpdate::receipt>("receipt").OmitEmpty()};
  }
};

// One connection's engine component update.
struct RuntimeUpdateJob {
  RuntimeUpdate view;
  std::string channel;  // the envelope bytes of the last successful check
  std::string job;      // the download's job folder
  CancelFunc cancel;
};

}  // namespace tarnvex::vpndesktop
