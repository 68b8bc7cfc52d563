/*
 * Returns two values fixed by build macros; no file is read or hashed here.
 */
#include "internal/netif/artifact.h"

#include "netif/artifact_values.h"

namespace tarnvex::netif {

std::string_view WintunArtifactDigest() { return TV_NETIF_ARTIFACT_SHA256; }

std::string_view WintunArtifactPath() { return TV_NETIF_ARTIFACT_PATH; }

}  // namespace tarnvex::netif
