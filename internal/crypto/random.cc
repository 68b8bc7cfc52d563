/*
 * Fills a buffer from OpenSSL's random generator in pieces; an empty one succeeds at once, and
 * after a failure the contents must not be used.
 */
#include "internal/crypto/random.h"

#include <openssl/rand.h>

#include <climits>

namespace tarnvex::crypto {

Result<void> RandomBytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    std::size_t n = out.size() - done;
    // RAND_bytes takes an int length, so larger requests are split.
    if (n > INT_MAX) n = INT_MAX;
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) {
      return errors::Fail(errors::New("random source failed"));
    }
    done += n;
  }
  return {};
}

}  // namespace tarnvex::crypto
