#include "internal/quic/provider.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>

#include <mutex>

namespace tarnvex::quic {

Result<OSSL_LIB_CTX*> LibraryContext() {
  static std::once_flag once;
  static OSSL_LIB_CTX* lib = nullptr;
  static std::optional<Error> failure;
  std::call_once(once, [] {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    if (!ctx || !OSSL_PROVIDER_load(ctx, "default")) {
      failure = errors::New("OpenSSL default provider unavailable");
      return;
    }
    lib = ctx;
  });
  if (failure) return errors::Fail(*failure);
  return lib;
}

}  // namespace tarnvex::quic
