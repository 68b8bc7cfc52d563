// Security descriptors of files: owner, group and access list.
//
// The access list uses the Windows model (allow and deny entries naming SIDs
// with access masks); on this system it is kept as the file's owner, mode and
// POSIX ACL:
//   - the owner SID is the file's owner uid;
//   - an allow entry becomes the owner entry (the owner's SID), a named user
//     or group entry, the owning-group entry (Administrators for group 0), or
//     the "other" entry (Authenticated Users, Everyone, Users);
//   - LocalSystem (root) needs no entry: it is never denied;
//   - inheritable entries (OI/CI) of a folder also become its default ACL;
//     inherit-only entries become only default ACL entries;
//   - GA/FA give rwx, GR/FR r (r-x on folders), GX/FX x, GW/FW w.
// Reading back gives one allow entry per ACL entry with the rights it grants,
// and inherit-only entries for the default ACL. The owner's entry always
// carries write-DAC, since an owner can change the mode at any time. A write
// right on a folder with the sticky bit set grants only adding entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/platform/sid.h"

namespace tarnvex::platform {

// Access rights.
inline constexpr std::uint32_t kGenericRead = 0x80000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;
inline constexpr std::uint32_t kGenericExecute = 0x20000000;
inline constexpr std::uint32_t kGenericAll = 0x10000000;
inline constexpr std::uint32_t kSynchronize = 0x00100000;
inline constexpr std::uint32_t kWriteOwner = 0x00080000;
inline constexpr std::uint32_t kWriteDac = 0x00040000;
inline constexpr std::uint32_t kReadControl = 0x00020000;
inline constexpr std::uint32_t kDelete = 0x00010000;
inline constexpr std::uint32_t kFileReadData = 0x0001;       // list folder
inline constexpr std::uint32_t kFileWriteData = 0x0002;      // add file
inline constexpr std::uint32_t kFileAppendData = 0x0004;     // add subfolder
inline constexpr std::uint32_t kFileReadEa = 0x0008;
inline constexpr std::uint32_t kFileWriteEa = 0x0010;
inline constexpr std::uint32_t kFileExecute = 0x0020;        // traverse
inline constexpr std::uint32_t kFileDeleteChild = 0x0040;
inline constexpr std::uint32_t kFileReadAttributes = 0x0080;
inline constexpr std::uint32_t kFileWriteAttributes = 0x0100;
inline constexpr std::uint32_t kFileAllAccess = 0x001F01FF;
inline constexpr std::uint32_t kFileGenericRead = 0x00120089;
inline constexpr std::uint32_t kFileGenericWrite = 0x00120116;
inline constexpr std::uint32_t kFileGenericExecute = 0x001200A0;

// Entry flags.
inline constexpr std::uint8_t kObjectInherit = 0x01;
inline constexpr std::uint8_t kContainerInherit = 0x02;
inline constexpr std::uint8_t kNoPropagateInherit = 0x04;
inline constexpr std::uint8_t kInheritOnly = 0x08;
inline constexpr std::uint8_t kInherited = 0x10;

enum class AceType { kAllow, kDeny, kOther };

struct Ace {
  AceType type = AceType::kAllow;
  std::uint8_t flags = 0;
  std::uint32_t mask = 0;
  Sid sid;
};

struct SecurityDescriptor {
  std::optional<Sid> owner;
  std::optional<Sid> group;
  bool has_dacl = false;   // false: no "D:" part (the access list is left alone)
  bool protected_dacl = false;
  std::vector<Ace> dacl;
};

// Parses the SDDL subset: "O:", "G:", "D:" with the flags "P"/"AI"/"AR", and
// entries "(type;flags;rights;;;sid)" of types A and D (others parse as
// AceType::kOther), flags OI CI NP IO ID, rights as two-letter codes or a
// "0x" number. Errors: "invalid security descriptor string".
Result<SecurityDescriptor> ParseSddl(std::string_view sddl);

// Gives the object the descriptor: the owner (when set) and the access list
// (when set). Deny and other entries, and SIDs without an account here, are
// refused. `fd` may be an O_PATH descriptor; `name` is used in messages.
Result<void> ApplySecurityFd(int fd, const SecurityDescriptor& sd, std::string_view name);
// The same by path; a final symbolic link is refused, never followed.
Result<void> ApplySecurity(const std::string& path, const SecurityDescriptor& sd);

// Reads the owner, group and access list back as SIDs (see above).
Result<SecurityDescriptor> ReadSecurityFd(int fd, std::string_view name);
// The same by path, without following a final symbolic link (a link is
// refused with errno ELOOP).
Result<SecurityDescriptor> ReadSecurity(const std::string& path);

}  // namespace tarnvex::platform
