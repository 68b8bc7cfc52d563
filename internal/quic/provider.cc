/*
 * Builds the OpenSSL library context for this package's TLS and plugs the X25519MLKEM768 group
 * into it as a built-in provider. LibraryContext loads the default provider, then registers
 * ProviderInit, which hands OpenSSL the dispatch tables. From then on OpenSSL drives the code:
 * Capabilities announces the group to TLS, Query returns the algorithm tables, the key functions
 * create and fill a HybridKey, and the KEM functions work on that key. The client generates a pair
 * and later decapsulates; the server loads the client's share and encapsulates to it. The
 * cryptography itself is done in the hybrid namespace.
 */
#include "internal/quic/provider.h"

#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/tls1.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/quic/hybrid.h"
#include "internal/quic/tls.h"

namespace tarnvex::quic {
namespace {

// A key of the hybrid group: the client's own key pair (after keygen), or the
// peer's share only (set as the encoded public key on the server).
struct HybridKey {
  // Present after Gen has made a pair; KeySetParams empties it, so a key that holds a peer's share
  // cannot decapsulate.
  std::optional<hybrid::ClientKey> own;
  std::vector<std::uint8_t> share;  // the client share (public)
};

// Carries the selection bits from GenInit to Gen, where they decide whether a pair is made.
struct GenCtx {
  int selection = 0;
};

// Borrows the key: KemInit stores the pointer and KemFree leaves the key alone, so the key must
// stay alive while the context is used.
struct KemCtx {
  HybridKey* key = nullptr;
};

// --- key management --------------------------------------------------------

void* KeyNew(void*) { return new (std::nothrow) HybridKey(); }
void KeyFree(void* k) { delete static_cast<HybridKey*>(k); }

// Each selected part must be present, so asking for a key pair needs both the private half and the
// share. A selection with neither bit succeeds for a non-null key, even an empty one.
int KeyHas(const void* k, int selection) {
  const auto* key = static_cast<const HybridKey*>(k);
  if (!key) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) && !key->own) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) && key->share.empty()) return 0;
  return 1;
}

void* GenInit(void*, int selection, const OSSL_PARAM*) {
  auto* g = new (std::nothrow) GenCtx();
  if (g) g->selection = selection;
  return g;
}

// A missing group name is accepted, as there is just one group to generate; a name that is given
// must match exactly.
int GenSetParams(void*, const OSSL_PARAM params[]) {
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_GROUP_NAME)) {
    const char* name = nullptr;
    if (!OSSL_PARAM_get_utf8_string_ptr(p, &name) || std::strcmp(name, kGroupNameX25519MLKEM768) != 0) return 0;
  }
  return 1;
}

const OSSL_PARAM* GenSettable(void*, void*) {
  static const OSSL_PARAM params[] = {
      {OSSL_PKEY_PARAM_GROUP_NAME, OSSL_PARAM_UTF8_STRING, nullptr, 0, OSSL_PARAM_UNMODIFIED}, OSSL_PARAM_END};
  return params;
}

// Makes a full pair when either key bit is selected. With neither, the key comes back empty, a
// shell that KeySetParams can fill with a peer's share.
void* Gen(void* gctx, OSSL_CALLBACK*, void*) {
  auto* g = static_cast<GenCtx*>(gctx);
  auto* key = new (std::nothrow) HybridKey();
  if (!key) return nullptr;
  if (g && (g->selection & OSSL_KEYMGMT_SELECT_KEYPAIR)) {
    auto own = hybrid::GenerateClientKey();
    if (!own) {
      delete key;
      return nullptr;
    }
    // Copy the share before the move below, because own must not be read once it has been moved
    // from.
    key->share.assign(own->share.begin(), own->share.end());
    key->own.emplace(std::move(*own));
  }
  return key;
}

void GenCleanup(void* gctx) { delete static_cast<GenCtx*>(gctx); }

// Answers the known parameters present in the request and skips the others. Asking for the encoded
// public key of an empty key fails. Bits and maximum size both derive from the client share: the
// size is in bytes, the bits are eight times that.
int KeyGetParams(void* k, OSSL_PARAM params[]) {
  auto* key = static_cast<HybridKey*>(k);
  OSSL_PARAM* p;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS)) && !OSSL_PARAM_set_int(p, 8 * hybrid::kClientShareSize)) {
    return 0;
  }
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS)) && !OSSL_PARAM_set_int(p, 192)) return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE)) &&
      !OSSL_PARAM_set_int(p, static_cast<int>(hybrid::kClientShareSize))) {
    return 0;
  }
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY))) {
    if (key->share.empty() || !OSSL_PARAM_set_octet_string(p, key->share.data(), key->share.size())) return 0;
  }
  return 1;
}

const OSSL_PARAM* KeyGettable(void*) {
  static const OSSL_PARAM params[] = {
      {OSSL_PKEY_PARAM_BITS, OSSL_PARAM_INTEGER, nullptr, sizeof(int), OSSL_PARAM_UNMODIFIED},
      {OSSL_PKEY_PARAM_SECURITY_BITS, OSSL_PARAM_INTEGER, nullptr, sizeof(int), OSSL_PARAM_UNMODIFIED},
      {OSSL_PKEY_PARAM_MAX_SIZE, OSSL_PARAM_INTEGER, nullptr, sizeof(int), OSSL_PARAM_UNMODIFIED},
      {OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, OSSL_PARAM_OCTET_STRING, nullptr, 0, OSSL_PARAM_UNMODIFIED},
      OSSL_PARAM_END};
  return params;
}

// Turns the key into a holder of the peer's share. Both checks come before the first change, so a
// refused share leaves the key as it was.
int KeySetParams(void* k, const OSSL_PARAM params[]) {
  auto* key = static_cast<HybridKey*>(k);
  if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY)) {
    const void* data = nullptr;
    std::size_t len = 0;
    // The exact length must be settled first: the check below reads kEncapsulationKeySize bytes
    // from the start of this buffer, where the ML-KEM part lies.
    if (!OSSL_PARAM_get_octet_string_ptr(p, &data, &len) || len != hybrid::kClientShareSize) return 0;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (!pqc::mlkem768::CheckEncapsulationKey(std::span(bytes, pqc::mlkem768::kEncapsulationKeySize))) return 0;
    // A pair generated earlier would not belong to the new share.
    key->own.reset();
    key->share.assign(bytes, bytes + len);
  }
  return 1;
}

const OSSL_PARAM* KeySettable(void*) {
  static const OSSL_PARAM params[] = {
      {OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, OSSL_PARAM_OCTET_STRING, nullptr, 0, OSSL_PARAM_UNMODIFIED},
      OSSL_PARAM_END};
  return params;
}

// --- KEM -------------------------------------------------------------------

void* KemNew(void*) { return new (std::nothrow) KemCtx(); }
void KemFree(void* c) { delete static_cast<KemCtx*>(c); }

// Serves both directions, so it does not ask for a private half; Decapsulate checks that itself.
int KemInit(void* c, void* k, const OSSL_PARAM*) {
  auto* ctx = static_cast<KemCtx*>(c);
  ctx->key = static_cast<HybridKey*>(k);
  return ctx->key != nullptr;
}

// Follows OpenSSL's two-call pattern: with a null out it just reports the sizes, otherwise the
// lengths come in as buffer capacities and go out as bytes written. Runs on the side that holds
// the peer's share.
int Encapsulate(void* c, unsigned char* out, std::size_t* outlen, unsigned char* secret, std::size_t* secretlen) {
  auto* ctx = static_cast<KemCtx*>(c);
  if (out == nullptr) {
    if (outlen) *outlen = hybrid::kServerShareSize;
    if (secretlen) *secretlen = hybrid::kSecretSize;
    return 1;
  }
  if (!ctx->key || !outlen || !secretlen || *outlen < hybrid::kServerShareSize || *secretlen < hybrid::kSecretSize ||
      !secret) {
    return 0;
  }
  auto r = hybrid::Encapsulate(ctx->key->share);
  if (!r) return 0;
  std::memcpy(out, r->share.data(), r->share.size());
  std::memcpy(secret, r->secret.data(), hybrid::kSecretSize);
  *outlen = hybrid::kServerShareSize;
  *secretlen = hybrid::kSecretSize;
  return 1;
}

// Here out receives the shared secret and in is the server's share. The size query is answered
// before the key is looked at, so it works even without a private half.
int Decapsulate(void* c, unsigned char* out, std::size_t* outlen, const unsigned char* in, std::size_t inlen) {
  auto* ctx = static_cast<KemCtx*>(c);
  if (out == nullptr) {
    if (outlen) *outlen = hybrid::kSecretSize;
    return 1;
  }
  if (!ctx->key || !ctx->key->own || !outlen || *outlen < hybrid::kSecretSize) return 0;
  auto r = hybrid::Decapsulate(*ctx->key->own, std::span(in, inlen));
  if (!r) return 0;
  std::memcpy(out, r->data(), hybrid::kSecretSize);
  *outlen = hybrid::kSecretSize;
  return 1;
}

// --- provider ----------------------------------------------------------------

#define TV_FN(id, fn) {id, reinterpret_cast<void (*)(void)>(fn)}

// The cast in TV_FN hides each function's type from the compiler, and OpenSSL casts it back to the
// signature that belongs to the id. A changed parameter list must therefore be checked by hand
// against that id. The zero entry ends the table.
const OSSL_DISPATCH kKeyMgmt[] = {
    TV_FN(OSSL_FUNC_KEYMGMT_NEW, KeyNew),
    TV_FN(OSSL_FUNC_KEYMGMT_FREE, KeyFree),
    TV_FN(OSSL_FUNC_KEYMGMT_HAS, KeyHas),
    TV_FN(OSSL_FUNC_KEYMGMT_GEN_INIT, GenInit),
    TV_FN(OSSL_FUNC_KEYMGMT_GEN_SET_PARAMS, GenSetParams),
    TV_FN(OSSL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, GenSettable),
    TV_FN(OSSL_FUNC_KEYMGMT_GEN, Gen),
    TV_FN(OSSL_FUNC_KEYMGMT_GEN_CLEANUP, GenCleanup),
    TV_FN(OSSL_FUNC_KEYMGMT_GET_PARAMS, KeyGetParams),
    TV_FN(OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, KeyGettable),
    TV_FN(OSSL_FUNC_KEYMGMT_SET_PARAMS, KeySetParams),
    TV_FN(OSSL_FUNC_KEYMGMT_SETTABLE_PARAMS, KeySettable),
    {0, nullptr},
};

const OSSL_DISPATCH kKem[] = {
    TV_FN(OSSL_FUNC_KEM_NEWCTX, KemNew),
    TV_FN(OSSL_FUNC_KEM_FREECTX, KemFree),
    TV_FN(OSSL_FUNC_KEM_ENCAPSULATE_INIT, KemInit),
    TV_FN(OSSL_FUNC_KEM_ENCAPSULATE, Encapsulate),
    TV_FN(OSSL_FUNC_KEM_DECAPSULATE_INIT, KemInit),
    TV_FN(OSSL_FUNC_KEM_DECAPSULATE, Decapsulate),
    {0, nullptr},
};

// OpenSSL finds key management and KEM by algorithm name, so both tables use the same name, and it
// must agree with the one Capabilities reports as the group's algorithm.
const OSSL_ALGORITHM kKeyMgmtAlgs[] = {
    {kGroupNameX25519MLKEM768, "provider=tarnvex-hybrid", kKeyMgmt, "X25519 with ML-KEM-768"},
    {nullptr, nullptr, nullptr, nullptr},
};
const OSSL_ALGORITHM kKemAlgs[] = {
    {kGroupNameX25519MLKEM768, "provider=tarnvex-hybrid", kKem, "X25519 with ML-KEM-768"},
    {nullptr, nullptr, nullptr, nullptr},
};

// Clearing no_cache lets OpenSSL keep the answer, which works because the tables are static and do
// not change.
const OSSL_ALGORITHM* Query(void*, int operation, int* no_cache) {
  *no_cache = 0;
  switch (operation) {
    case OSSL_OP_KEYMGMT: return kKeyMgmtAlgs;
    case OSSL_OP_KEM: return kKemAlgs;
    default: return nullptr;
  }
}

// An unknown capability returns 1 without a callback: there is nothing to report, which is not an
// error. For TLS-GROUP the callback runs once, as there is one group.
int Capabilities(void*, const char* capability, OSSL_CALLBACK* cb, void* arg) {
  if (std::strcmp(capability, "TLS-GROUP") != 0) return 1;
  // The parameters below store the addresses of these variables, not their values.
  static unsigned int group_id = kGroupX25519MLKEM768;
  static unsigned int security_bits = 192;
  static int min_tls = TLS1_3_VERSION;
  // Zero means no upper version limit, while -1 marks the group as unusable with DTLS.
  static int max_tls = 0;
  static int min_dtls = -1;
  static int max_dtls = -1;
  // Makes TLS use encapsulate and decapsulate for this group instead of a Diffie-Hellman derive.
  static unsigned int is_kem = 1;
  // The lengths below leave out the terminating zero: sizeof name is 15, so 14 bytes are passed.
  static char name[] = "X25519MLKEM768";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME, name, sizeof name - 1),
      OSSL_PARAM_construct_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME_INTERNAL, name, sizeof name - 1),
      OSSL_PARAM_construct_utf8_string(OSSL_CAPABILITY_TLS_GROUP_ALG, name, sizeof name - 1),
      OSSL_PARAM_construct_uint(OSSL_CAPABILITY_TLS_GROUP_ID, &group_id),
      OSSL_PARAM_construct_uint(OSSL_CAPABILITY_TLS_GROUP_SECURITY_BITS, &security_bits),
      OSSL_PARAM_construct_int(OSSL_CAPABILITY_TLS_GROUP_MIN_TLS, &min_tls),
      OSSL_PARAM_construct_int(OSSL_CAPABILITY_TLS_GROUP_MAX_TLS, &max_tls),
      OSSL_PARAM_construct_int(OSSL_CAPABILITY_TLS_GROUP_MIN_DTLS, &min_dtls),
      OSSL_PARAM_construct_int(OSSL_CAPABILITY_TLS_GROUP_MAX_DTLS, &max_dtls),
      OSSL_PARAM_construct_uint(OSSL_CAPABILITY_TLS_GROUP_IS_KEM, &is_kem),
      OSSL_PARAM_construct_end(),
  };
  return cb(params, arg);
}

const OSSL_DISPATCH kProvider[] = {
    TV_FN(OSSL_FUNC_PROVIDER_QUERY_OPERATION, Query),
    TV_FN(OSSL_FUNC_PROVIDER_GET_CAPABILITIES, Capabilities),
    {0, nullptr},
};

#undef TV_FN

// The provider context stays null because the functions in the tables ignore that argument.
int ProviderInit(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out, void** provctx) {
  *out = kProvider;
  *provctx = nullptr;
  return 1;
}

}  // namespace

// The first caller does the setup while concurrent callers wait in call_once. The outcome is
// final: a failure is stored and returned to later callers too, with no second attempt.
Result<OSSL_LIB_CTX*> LibraryContext() {
  static std::once_flag once;
  static OSSL_LIB_CTX* lib = nullptr;
  static std::optional<Error> failure;
  std::call_once(once, [] {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    // Loading any provider switches the implicit default off: load it too.
    if (!ctx || !OSSL_PROVIDER_load(ctx, "default")) {
      failure = errors::New("OpenSSL default provider unavailable");
      return;
    }
    // The provider must be registered under its name before it can be loaded by that name.
    if (!OSSL_PROVIDER_add_builtin(ctx, "tarnvex-hybrid", ProviderInit) ||
        !OSSL_PROVIDER_load(ctx, "tarnvex-hybrid")) {
      failure = errors::New("X25519MLKEM768 provider unavailable");
      return;
    }
    // Set last, so lib is non-null only when both providers are loaded.
    lib = ctx;
  });
  if (failure) return errors::Fail(*failure);
  return lib;
}

}  // namespace tarnvex::quic
