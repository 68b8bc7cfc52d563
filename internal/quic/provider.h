// The OpenSSL library context every TLS session of this package runs on:
// OpenSSL's default provider plus our in-process provider that adds the
// hybrid key-exchange group X25519MLKEM768 (code point 0x11EC).
#pragma once

#include "internal/errors/errors.h"

typedef struct ossl_lib_ctx_st OSSL_LIB_CTX;

namespace tarnvex::quic {

// Created once per process; never freed.
Result<OSSL_LIB_CTX*> LibraryContext();

}  // namespace tarnvex::quic
