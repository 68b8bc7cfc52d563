// The desktop's records: the settings file, its local account, connection
// entries, activity events and what the bound operations return.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/codec/record.h"
#include "internal/codec/time.h"
#include "internal/errors/errors.h"

namespace tarnvex::vpndesktop {

// Argon2id parameters of the local account.
inline constexpr std::uint32_t kArgonPasses = 3;
inline constexpr std::uint32_t kArgonMemoryKiB = 65536;
inline constexpr std::uint32_t kArgonLanes = 2;
inline constexpr std::size_t kArgonKeyBytes = 32;
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kMaxPasswordBytes = 1024;

// The local login stored in the settings file.
struct Account {
  std::int64_t version = 0;
  std::string username;
  std::string salt;  // base64 (standard, no padding) of 16 bytes
  std::string hash;  // base64 (standard, no padding) of the 32-byte key

  // Version 1, a username of 1 to 64 bytes, a 16-byte salt and a 32-byte hash.
  bool valid() const;
  // True when the password derives the stored key and the username equals
  // the stored one byte for byte. The key is derived before the username is
  // looked at, and both comparisons take the same time wherever they differ.
  bool verify(std::string_view username, std::string_view password) const;

  static codec::FieldList Fields() {
    return {codec::Field<&Account::version>("version"), codec::Field<&Account::username>("username"),
            codec::Field<&Account::salt>("salt"), codec::Field<&Account::hash>("hash")};
  }
};

// A new account: the username trimmed, a fresh salt, the Argon2id key.
Result<Account> newAccount(std::string_view username, std::string_view password);
// The Argon2id key of `password` for `salt` with the account's parameters.
Result<std::vector<std::uint8_t>> deriveKey(std::string_view password, std::span<const std::uint8_t> salt);

// One connection entry as the desktop shows it.
struct Profile {
  std::string protocol;  // "", "native", "wireguard" or "openvpn"
  std::string id;
  std::string name;
  std::string endpoint;
  std::string note;

  static codec::FieldList Fields() {
    return {codec::Field<&Profile::protocol>("protocol").OmitEmpty(), codec::Field<&Profile::id>("id"),
            codec::Field<&Profile::name>("name"), codec::Field<&Profile::endpoint>("endpoint").OmitEmpty(),
            codec::Field<&Profile::note>("note").OmitEmpty()};
  }
  friend bool operator==(const Profile&, const Profile&) = default;
};

// The settings file.
struct Configuration {
  std::int64_t version = 1;
  std::optional<Account> account;
  std::optional<std::vector<Profile>> profiles;  // written as [] when empty
  std::string theme = "system";

  static codec::FieldList Fields() {
    return {codec::Field<&Configuration::version>("version"),
            codec::Field<&Configuration::account>("account").OmitEmpty(),
            codec::Field<&Configuration::profiles>("profiles"), codec::Field<&Configuration::theme>("theme")};
  }
};

// One activity record.
struct DiagnosticEvent {
  codec::Time time;
  std::string action;
  std::string profile;
  std::string result;

  static codec::FieldList Fields() {
    return {codec::Field<&DiagnosticEvent::time>("time"), codec::Field<&DiagnosticEvent::action>("action"),
            codec::Field<&DiagnosticEvent::profile>("profile").OmitEmpty(),
            codec::Field<&DiagnosticEvent::result>("result")};
  }
};

// The activity file.
struct ActivityFile {
  std::int64_t version = 0;
  std::optional<std::vector<DiagnosticEvent>> events;

  static codec::FieldList Fields() {
    return {codec::Field<&ActivityFile::version>("version"), codec::Field<&ActivityFile::events>("events")};
  }
};

// What ActivityHistory returns: newest first.
struct ActivityHistory {
  std::optional<std::vector<DiagnosticEvent>> events;
  std::int64_t limit = 0;
  std::string warning;

  static codec::FieldList Fields() {
    return {codec::Field<&ActivityHistory::events>("events"), codec::Field<&ActivityHistory::limit>("limit"),
            codec::Field<&ActivityHistory::warning>("warning").OmitEmpty()};
  }
};

// What Capabilities returns.
struct Capabilities {
  bool openvpn_supported = false;
  std::string client_version;
  std::string platform;
  bool native_authentication = false;
  bool network_supported = false;
  bool password_configured = false;
  std::string username;
  bool unlocked = false;
  std::string theme;

  static codec::FieldList Fields() {
    return {codec::Field<&Capabilities::openvpn_supported>("openvpn_supported"),
            codec::Field<&Capabilities::client_version>("client_version"),
            codec::Field<&Capabilities::platform>("platform"),
            codec::Field<&Capabilities::native_authentication>("native_authentication"),
            codec::Field<&Capabilities::network_supported>("network_supported"),
            codec::Field<&Capabilities::password_configured>("password_configured"),
            codec::Field<&Capabilities::username>("username").OmitEmpty(),
            codec::Field<&Capabilities::unlocked>("unlocked"), codec::Field<&Capabilities::theme>("theme")};
  }
};

}  // namespace tarnvex::vpndesktop
