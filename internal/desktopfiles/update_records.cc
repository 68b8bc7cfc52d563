// The desktop's update record: the lowest channel sequence it accepts and
// the download job it last kept, in the update folder.
#include <algorithm>
#include <cerrno>

#include "internal/accessupdate/jobs.h"
#include "internal/codec/json.h"
#include "internal/desktopfiles/update_records.h"
#include "internal/platform/fileops.h"

namespace tarnvex::vpndesktop {

std::string updateRecordFile(const std::string& root) { return root + "/state.json"; }

Result<ClientUpdateRecord> readClientUpdateRecord() {
  ClientUpdateRecord record;
  // The floor is set before the file is looked for, so a missing file still returns a usable
  // record.
  record.minimum = accessupdate::Sequence();
  const std::string root = TV_TRY(accessupdate::RootDir());
  const std::string path = updateRecordFile(root);
  if (auto ok = accessupdate::Private(path); !ok) {
    if (ok.error().Errno() == ENOENT) return record;
    return errors::Fail(ok.error());
  }
  auto data = platform::ReadFileBounded(path, accessupdate::kMaxJobRecord);
  if (!data) {
    if (data.error().Errno() == EFBIG) return errors::Fail(errors::New("invalid local update record"));
    return errors::Fail(data.error());
  }
  std::optional<Error> failure;
  // A decoding error is held back, not returned at once. If the job is invalid too, the job's
  // error replaces it.
  if (auto ok = codec::DecodeJSON(*data, record, {.allow_unknown = true}); !ok) failure = ok.error();
  // The stored floor can raise the build's own but not lower it: with a build at 8, a stored 5
  // becomes 8 and a stored 9 stays 9.
  record.minimum = std::max(record.minimum, accessupdate::Sequence());
  // An empty job means that no download is kept, so it is not validated.
  if (!record.job.empty() && !accessupdate::ValidateJob(record.job)) {
    failure = errors::New("invalid saved update job");
  }
  if (failure) return errors::Fail(*failure);
  return record;
}

Result<void> saveClientUpdateRecord(const ClientUpdateRecord& record) {
  const std::string root = TV_TRY(accessupdate::RootDir());
  TV_CHECK(platform::MkdirAll(root, 0700));
  // The folder must exist before it can be secured, and it is secured before the record is written
  // into it.
  TV_CHECK(accessupdate::Secure(root, true));
  return accessupdate::WriteJSON(updateRecordFile(root), record);
}

}  // namespace tarnvex::vpndesktop
