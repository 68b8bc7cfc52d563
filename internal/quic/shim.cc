/*
 * Runs OpenSSL's TLS 1.3 handshake over memory BIOs and translates between its records and bare
 * handshake bytes per encryption level. Receive wraps the peer's bytes into records, sealing them
 * with the read keys, and Advance steps the handshake; Drain and HandleRecord then unwrap what
 * OpenSSL wrote and pass it to the sink. The traffic secrets arrive through the key log callback,
 * which must have run before records of that level can be handled. TlsContext holds the SSL_CTX,
 * which connections may share, so callbacks find their Shim through the SSL object. Finish applies
 * the last checks before the handshake counts as complete.
 */
#include "internal/quic/shim.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <mutex>

#include "internal/crypto/ed25519.h"
#include "internal/quic/provider.h"

namespace tarnvex::quic {

std::string AlertText(std::uint8_t alert) {
  const char* text = SSL_alert_desc_string_long(alert);
  return text ? text : "unknown";
}

}  // namespace tarnvex::quic

namespace tarnvex::quic::detail {
namespace {

constexpr unsigned kTransportParamsExt = 0x39;
constexpr std::uint8_t kAlertUnexpectedMessage = 10;
constexpr std::uint8_t kAlertHandshakeFailure = 40;
constexpr std::uint8_t kAlertBadCertificate = 42;
constexpr std::uint8_t kAlertInternalError = 80;
constexpr std::uint8_t kAlertMissingExtension = 109;
constexpr std::uint8_t kAlertNoApplicationProtocol = 120;

// Shim::New stores the pointer and ~Shim clears it, so a callback must be ready for null. The
// SSL_CTX cannot hold it, because several sessions may use one context.
Shim* ShimOf(const SSL* ssl) { return static_cast<Shim*>(SSL_get_app_data(ssl)); }

// Empties the thread's error queue and returns the text of its newest entry: ERR_get_error removes
// the oldest first, so with A then B queued the result is B's reason. A second call right after it
// yields "unknown error".
std::string OpenSslText() {
  unsigned long code = ERR_get_error();
  unsigned long last = code;
  while (code != 0) {
    last = code;
    code = ERR_get_error();
  }
  if (last == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(last);
  return reason ? reason : "unknown error";
}

void KeyLogCallback(const SSL* ssl, const char* line) {
  if (Shim* shim = ShimOf(ssl)) shim->OnKeyLog(line);
}

int AddParams(SSL* ssl, unsigned int, unsigned int, const unsigned char** out, size_t* outlen, X509*, size_t,
              int* al, void*) {
  Shim* shim = ShimOf(ssl);
  if (!shim) {
    *al = SSL_AD_INTERNAL_ERROR;
    return -1;
  }
  return shim->AddTransportParams(out, outlen);
}

// Nothing to release: AddTransportParams hands out a buffer that the Shim owns.
void FreeParams(SSL*, unsigned int, unsigned int, const unsigned char*, void*) {}

int ParseParams(SSL* ssl, unsigned int, unsigned int, const unsigned char* in, size_t inlen, X509*, size_t,
                int* al, void*) {
  Shim* shim = ShimOf(ssl);
  if (!shim) {
    *al = SSL_AD_INTERNAL_ERROR;
    return 0;
  }
  return shim->ParseTransportParams(in, inlen, al);
}

// OpenSSL calls ParseParams just when the extension is present, so its absence has to be noticed
// separately. This refuses such a client at its first message; Finish checks again, for both
// roles.
int ClientHelloCallback(SSL* ssl, int* al, void*) {
  const unsigned char* data = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, kTransportParamsExt, &data, &len) != 1) {
    *al = SSL_AD_MISSING_EXTENSION;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// The client's list is a run of names, each after a length byte. For "h3" in the list 08
// "http/1.1" 02 "h3", the first entry has n = 8 and moves i to 9, where n = 2 and the name at
// offset 10 matches. No match ends the handshake with an alert.
int AlpnSelect(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  Shim* shim = ShimOf(ssl);
  if (!shim) return SSL_TLSEXT_ERR_ALERT_FATAL;
  const std::string& want = shim->config().alpn;
  unsigned int i = 0;
  while (i < inlen) {
    const unsigned int n = in[i];
    // An entry that claims more bytes than remain ends the search.
    if (i + 1 + n > inlen) break;
    // out may point into the client's list, so no copy is made.
    if (n == want.size() && std::memcmp(in + i + 1, want.data(), n) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// The TLS layer's own chain check, on the connection's clock.
int CertVerify(X509_STORE_CTX* sctx, void*) {
  // The callback is registered on the shared context, so the session and its Shim are reached
  // through the store context.
  const auto* ssl = static_cast<const SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const Shim* shim = ssl ? ShimOf(ssl) : nullptr;
  if (!shim) return 0;
  // With no clock configured, OpenSSL checks validity periods against the system time.
  if (const Clock& clock = shim->config().clock) {
    X509_STORE_CTX_set_time(sctx, 0, std::chrono::system_clock::to_time_t(clock()));
  }
  return X509_verify_cert(sctx);
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// d2i_X509 moves p past what it parsed, so the comparison refuses trailing bytes after the
// certificate. The caller owns the result and must free it.
Result<X509*> ParseCert(const std::vector<std::uint8_t>& der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x || p != der.data() + der.size()) {
    X509_free(x);
    return errors::Fail(errors::New("malformed certificate"));
  }
  return x;
}

// Takes a 32-byte seed, or 64 bytes made of the seed and the public key. The caller owns the
// result.
Result<EVP_PKEY*> Ed25519Key(OSSL_LIB_CTX* lib, std::span<const std::uint8_t> key) {
  if (key.size() != 32 && key.size() != 64) return errors::Fail(errors::New("Ed25519 private key must be 32 or 64 bytes"));
  EVP_PKEY* pkey = crypto::NewLibraryEd25519Key(key.first<crypto::kEd25519SeedSize>(), lib);
  if (!pkey) return errors::Fail(errors::New("invalid Ed25519 private key"));
  // The key is built from the seed alone, so the second half has to be compared with the derived
  // public key; otherwise a mismatched pair would go unnoticed here.
  if (key.size() == 64) {
    std::uint8_t pub[32];
    size_t len = sizeof pub;
    if (EVP_PKEY_get_raw_public_key(pkey, pub, &len) != 1 || len != 32 || std::memcmp(pub, key.data() + 32, 32) != 0) {
      EVP_PKEY_free(pkey);
      return errors::Fail(errors::New("Ed25519 private key does not match its public key"));
    }
  }
  return pkey;
}

// Links a group's protocol number, the name reported in HandshakeInfo and the name OpenSSL uses.
// Collect searches by number or OpenSSL name.
struct GroupName {
  std::uint16_t id;
  const char* name;
  const char* openssl;
};
constexpr GroupName kGroups[] = {
    {0x001d, "X25519", "x25519"},       {0x001e, "X448", "x448"},
    {0x0017, "P-256", "secp256r1"},     {0x0018, "P-384", "secp384r1"},
    {0x0019, "P-521", "secp521r1"},     {0x11ec, "X25519MLKEM768", "X25519MLKEM768"},
};

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// New and Shared call this before they build or look up a context. The limit of 255 matters to
// Shim::New, which writes the protocol length as a single byte.
Result<void> Validate(const TlsConfig& config, bool server) {
  if (config.alpn.empty() || config.alpn.size() > 255) {
    return errors::Fail(errors::New("exactly one application protocol of 1 to 255 bytes is required"));
  }
  if (config.groups.empty()) return errors::Fail(errors::New("no key-exchange group configured"));
  if (server && config.certificate_chain.empty()) return errors::Fail(errors::New("a TLS server needs a certificate"));
  return {};
}

// A server checks the peer when client certificates are required, a client when it has trusted
// certificates. BuildContext and Digest must agree on this answer, so both ask here.
bool Verifies(const TlsConfig& config, bool server) {
  return server ? config.require_client_certificate : !config.trusted_certificates.empty();
}

// The SSL_CTX of the fixed material of `config`. Everything that differs per
// connection is looked up through the session (see ShimOf).
Result<SslCtxPtr> BuildContext(const TlsConfig& config, bool server) {
  // The context has to come from this library context, or the hybrid group's provider would not be
  // found.
  OSSL_LIB_CTX* lib = TV_TRY(LibraryContext());
  // owner frees the context on each early return below.
  SslCtxPtr owner(SSL_CTX_new_ex(lib, nullptr, server ? TLS_server_method() : TLS_client_method()));
  SSL_CTX* ctx = owner.get();
  if (!ctx) return errors::Fail(errors::Errorf("TLS context: {}", OpenSslText()));

  // Builds OpenSSL's list form and keeps the configured order, which is the order of preference:
  // X25519MLKEM768 and x25519 become "X25519MLKEM768:x25519".
  std::string groups;
  for (const auto& g : config.groups) {
    if (!groups.empty()) groups += ':';
    groups += g;
  }
  bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1;
  if (!ok) return errors::Fail(errors::Errorf("TLS versions: {}", OpenSslText()));
  if (SSL_CTX_set1_groups_list(ctx, groups.c_str()) != 1) {
    return errors::Fail(errors::Errorf("unsupported key-exchange group {}", groups));
  }
  // Tickets, session cache and early data are switched off together, so a connection goes through
  // a full handshake. OnKeyLog and Finish treat early data as an error.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  // The compatibility mode would make OpenSSL write ChangeCipherSpec records, which HandleRecord
  // rejects.
  SSL_CTX_clear_options(ctx, SSL_OP_ENABLE_MIDDLEBOX_COMPAT);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_max_early_data(ctx, 0);
  // The key log is the path by which traffic secrets reach the Shim; without it no record key
  // would ever be set.
  SSL_CTX_set_keylog_callback(ctx, KeyLogCallback);

  // The client sends the parameters in its ClientHello and the server answers in
  // EncryptedExtensions.
  const unsigned ext_context = SSL_EXT_TLS_ONLY | SSL_EXT_TLS1_3_ONLY | SSL_EXT_CLIENT_HELLO |
                               SSL_EXT_TLS1_3_ENCRYPTED_EXTENSIONS;
  if (SSL_CTX_add_custom_ext(ctx, kTransportParamsExt, ext_context, AddParams, FreeParams, nullptr, ParseParams,
                             nullptr) != 1) {
    return errors::Fail(errors::Errorf("TLS transport parameters extension: {}", OpenSslText()));
  }

  // The first certificate is the leaf that the private key must match; the others are sent as its
  // chain.
  if (!config.certificate_chain.empty()) {
    X509* leaf = TV_TRY(ParseCert(config.certificate_chain.front()));
    std::unique_ptr<X509, X509Free> leaf_owner(leaf);
    if (SSL_CTX_use_certificate(ctx, leaf) != 1) return errors::Fail(errors::Errorf("TLS certificate: {}", OpenSslText()));
    for (std::size_t i = 1; i < config.certificate_chain.size(); ++i) {
      X509* extra = TV_TRY(ParseCert(config.certificate_chain[i]));
      // add1 takes a reference of its own, so extra is freed here whether or not the call
      // succeeds.
      if (SSL_CTX_add1_chain_cert(ctx, extra) != 1) {
        X509_free(extra);
        return errors::Fail(errors::Errorf("TLS certificate chain: {}", OpenSslText()));
      }
      X509_free(extra);
    }
    EVP_PKEY* key = TV_TRY(Ed25519Key(lib, config.private_key));
    const bool used = SSL_CTX_use_PrivateKey(ctx, key) == 1;
    // The context holds its own reference once the key is accepted, so ours is released in both
    // cases.
    EVP_PKEY_free(key);
    if (!used || SSL_CTX_check_private_key(ctx) != 1) {
      return errors::Fail(errors::New("TLS private key does not match the certificate"));
    }
  }

  if (Verifies(config, server)) {
    if (config.trusted_certificates.empty()) return errors::Fail(errors::New("no trusted certificate configured"));
    X509_STORE* store = X509_STORE_new();
    if (!store) return errors::Fail(errors::New("TLS trust store: out of memory"));
    // Hands the store over to the context, so it must not be freed here. It also replaces the
    // default store, leaving just the configured certificates as trust anchors.
    SSL_CTX_set_cert_store(ctx, store);
    for (const auto& der : config.trusted_certificates) {
      X509* x = TV_TRY(ParseCert(der));
      const int added = X509_STORE_add_cert(store, x);
      X509_free(x);
      if (added != 1) return errors::Fail(errors::Errorf("TLS trust store: {}", OpenSslText()));
    }
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    // Lets a trusted certificate end the chain even when it is not self-signed, such as an
    // intermediate or the peer's own certificate.
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    SSL_CTX_set_cert_verify_callback(ctx, CertVerify, nullptr);
    // On a server, SSL_VERIFY_PEER alone would still let a client connect without a certificate;
    // the second flag turns that into a failure.
    SSL_CTX_set_verify(ctx, server ? (SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT) : SSL_VERIFY_PEER, nullptr);
  } else {
    // OpenSSL then does not reject the peer's certificate, and the decision rests with
    // config.verify in Finish, if one is set.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  if (server) {
    SSL_CTX_set_alpn_select_cb(ctx, AlpnSelect, nullptr);
    SSL_CTX_set_client_hello_cb(ctx, ClientHelloCallback, nullptr);
  }
  return owner;
}

// What BuildContext reads from a configuration, as a SHA-256 digest: equal
// digests give equal contexts. The key enters only through the digest.
using MaterialDigest = std::array<std::uint8_t, 32>;

// Anything BuildContext reads must be added here, or two different configurations would share one
// context. The protocol, server name, clock and verify callback are left out because they are read
// per session from TlsContext's own configuration.
MaterialDigest Digest(const TlsConfig& config, bool server) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The length in front keeps neighbouring items apart: without it, "ab", "c" and "a", "bc" would
  // feed the same bytes into the hash. Its host byte order does no harm, as digests are compared
  // within one process.
  auto add = [md](std::span<const std::uint8_t> bytes) {
    const std::uint64_t n = bytes.size();
    EVP_DigestUpdate(md, &n, sizeof n);
    EVP_DigestUpdate(md, bytes.data(), bytes.size());
  };
  auto add_text = [&add](std::string_view text) {
    add(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
  auto add_count = [md](std::uint64_t n) { EVP_DigestUpdate(md, &n, sizeof n); };
  auto add_list = [&](const std::vector<std::vector<std::uint8_t>>& list) {
    add_count(list.size());
    for (const auto& item : list) add(item);
  };
  MaterialDigest out{};
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  add_count(server);
  // Covers require_client_certificate, which changes the context without being hashed as a field
  // of its own.
  add_count(Verifies(config, server));
  add_count(config.groups.size());
  for (const auto& g : config.groups) add_text(g);
  add_list(config.certificate_chain);
  add(config.private_key);
  add_list(config.trusted_certificates);
  unsigned len = 0;
  EVP_DigestFinal_ex(md, out.data(), &len);
  EVP_MD_CTX_free(md);
  return out;
}

// Contexts of recent configurations: a client dials again with the same
// identity and pin, and building a context costs more than a handshake.
// At most kCached are kept; one unused for kCacheIdle is dropped at the next
// look-up.
constexpr std::size_t kCached = 8;
constexpr auto kCacheIdle = std::chrono::minutes(5);

}  // namespace

// Shared ownership keeps a context alive for its TlsContext objects after the cache has dropped
// it. digest and used matter to CachedHandle alone.
struct TlsContext::Handle {
  SslCtxPtr ctx;
  MaterialDigest digest{};
  std::chrono::steady_clock::time_point used;
};

SSL_CTX* TlsContext::ctx() const { return handle_->ctx.get(); }

namespace {

Result<std::shared_ptr<TlsContext::Handle>> CachedHandle(const TlsConfig& config, bool server) {
  static std::mutex mu;
  // Allocated and never deleted, so no destructor runs at process exit while another thread may
  // still use the cache.
  static auto* cache = new std::vector<std::shared_ptr<TlsContext::Handle>>();
  const MaterialDigest digest = Digest(config, server);
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu);
    std::erase_if(*cache, [now](const auto& h) { return now - h->used > kCacheIdle; });
    for (auto& h : *cache) {
      if (h->digest == digest) {
        // A hit renews the idle time, so an entry in regular use stays.
        h->used = now;
        return h;
      }
    }
  }
  // Built outside the lock: two first dials at once may both build one.
  auto h = std::make_shared<TlsContext::Handle>();
  h->ctx = TV_TRY(BuildContext(config, server));
  h->digest = digest;
  h->used = now;
  std::lock_guard lock(mu);
  // At the limit, the entry unused for longest makes room: with 8 entries and a new digest, one
  // goes and the size is 8 again.
  if (cache->size() >= kCached) {
    cache->erase(std::min_element(cache->begin(), cache->end(),
                                  [](const auto& a, const auto& b) { return a->used < b->used; }));
  }
  // The digest is not looked up again, so two threads that built at once leave two equal entries.
  // Later look-ups take the first, and the other ages out.
  cache->push_back(h);
  return h;
}

}  // namespace

// Builds a context of its own and leaves the cache untouched.
Result<std::shared_ptr<TlsContext>> TlsContext::New(const TlsConfig& config, bool server) {
  TV_CHECK(Validate(config, server));
  std::shared_ptr<TlsContext> tc(new TlsContext());
  tc->handle_ = std::make_shared<Handle>();
  tc->handle_->ctx = TV_TRY(BuildContext(config, server));
  tc->config_ = config;
  // The SSL_CTX already holds the key, so the copy of the configuration need not keep it.
  tc->config_.private_key.Reset();
  tc->server_ = server;
  return tc;
}

// Differs from New just in where the handle comes from: an equal configuration reuses a cached
// context, while config_ still belongs to this object.
Result<std::shared_ptr<TlsContext>> TlsContext::Shared(const TlsConfig& config, bool server) {
  TV_CHECK(Validate(config, server));
  std::shared_ptr<TlsContext> tc(new TlsContext());
  tc->handle_ = TV_TRY(CachedHandle(config, server));
  tc->config_ = config;
  tc->config_.private_key.Reset();
  tc->server_ = server;
  return tc;
}

Shim::~Shim() {
  if (ssl_) {
    // Detach first, so a callback made during SSL_free finds no Shim instead of one being
    // destroyed.
    SSL_set_app_data(ssl_, nullptr);
    SSL_free(ssl_);
  }
  std::fill(local_params_.begin(), local_params_.end(), 0);
}

// The Shim lives on the heap because the SSL object stores its raw address. sink is borrowed and
// must outlive the calls made on the Shim.
Result<std::unique_ptr<Shim>> Shim::New(std::shared_ptr<const TlsContext> ctx, ShimSink* sink) {
  std::unique_ptr<Shim> shim(new Shim());
  shim->ctx_ = std::move(ctx);
  shim->sink_ = sink;
  shim->server_ = shim->ctx_->server();
  SSL* ssl = SSL_new(shim->ctx_->ctx());
  if (!ssl) return errors::Fail(errors::Errorf("TLS session: {}", OpenSslText()));
  // From here the Shim owns the session, so the error returns below free it through the
  // destructor.
  shim->ssl_ = ssl;
  SSL_set_app_data(ssl, shim.get());
  // OpenSSL reads the peer's records from rbio, which Receive fills, and writes its own to wbio,
  // which Drain empties.
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  if (!rbio || !wbio) {
    // Until SSL_set_bio succeeds in taking them, the BIOs are ours to free; a null one is ignored.
    BIO_free(rbio);
    BIO_free(wbio);
    return errors::Fail(errors::New("TLS session: out of memory"));
  }
  SSL_set_bio(ssl, rbio, wbio);
  const TlsConfig& cfg = shim->ctx_->config();
  if (shim->server_) {
    SSL_set_accept_state(ssl);
  } else {
    SSL_set_connect_state(ssl);
    // The wire form puts a length byte before the name, so "h3" becomes 02 68 33.
    const std::string wire = std::string(1, static_cast<char>(cfg.alpn.size())) + cfg.alpn;
    // This call returns 0 on success, unlike most of its neighbours.
    if (SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size())) != 0) {
      return errors::Fail(errors::New("TLS application protocol rejected"));
    }
    if (!cfg.server_name.empty()) {
      // Only DNS names travel as server name; an address literal is checked as an IP.
      ASN1_OCTET_STRING* ip = a2i_IPADDRESS(cfg.server_name.c_str());
      if (ip) {
        ASN1_OCTET_STRING_free(ip);
        // The address is bound to the certificate check just when trusted certificates are
        // configured, since without them that check is off.
        if (!cfg.trusted_certificates.empty() &&
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), cfg.server_name.c_str()) != 1) {
          return errors::Fail(errors::New("TLS server address rejected"));
        }
      } else {
        if (SSL_set_tlsext_host_name(ssl, cfg.server_name.c_str()) != 1) {
          return errors::Fail(errors::New("TLS server name rejected"));
        }
        // The host name serves two purposes: the call above sends it to the server, and this one
        // makes the certificate check compare it.
        if (!cfg.trusted_certificates.empty() && SSL_set1_host(ssl, cfg.server_name.c_str()) != 1) {
          return errors::Fail(errors::New("TLS server name rejected"));
        }
      }
    }
  }
  return shim;
}

// Called by OpenSSL in the middle of SSL_do_handshake, with no way to return an error. Failures go
// into pending_, which Advance inspects afterwards; once it is set, later lines are ignored. A
// line holds a label, the client random and the secret in hex, separated by spaces.
void Shim::OnKeyLog(const char* line) {
  if (pending_) return;
  std::string_view text(line);
  const auto sp1 = text.find(' ');
  if (sp1 == std::string_view::npos) return;
  const auto sp2 = text.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return;
  const std::string_view label = text.substr(0, sp1);
  const std::string_view hex = text.substr(sp2 + 1);

  Level level;
  bool client_side;
  if (label == "CLIENT_HANDSHAKE_TRAFFIC_SECRET") {
    level = Level::kHandshake, client_side = true;
  } else if (label == "SERVER_HANDSHAKE_TRAFFIC_SECRET") {
    level = Level::kHandshake, client_side = false;
  } else if (label == "CLIENT_TRAFFIC_SECRET_0") {
    level = Level::kApplication, client_side = true;
  } else if (label == "SERVER_TRAFFIC_SECRET_0") {
    level = Level::kApplication, client_side = false;
  } else if (label == "CLIENT_EARLY_TRAFFIC_SECRET") {
    pending_ = errors::New("TLS early data is not allowed");
    return;
  } else {
    return;  // exporter and other secrets are not needed here
  }
  // We write with our own side's secret: on a client the client secret gives true != false, so
  // write; on a server the same line gives true != true, so read.
  const bool write = client_side != server_;

  // During the handshake the chosen cipher is still pending, so that is asked first.
  const SSL_CIPHER* cipher = SSL_get_pending_cipher(ssl_);
  if (!cipher) cipher = SSL_get_current_cipher(ssl_);
  const Suite* suite = cipher ? SuiteById(SSL_CIPHER_get_protocol_id(cipher)) : nullptr;
  if (!suite) {
    pending_ = errors::New("unsupported TLS cipher suite");
    return;
  }
  // Two hex digits per byte: a SHA-384 suite needs 96 characters. This also bounds the indexing in
  // the loop below.
  if (hex.size() != 2 * suite->hash_len) {
    pending_ = errors::New("TLS traffic secret has the wrong length");
    return;
  }
  std::vector<std::uint8_t> secret(suite->hash_len);
  for (std::size_t i = 0; i < secret.size(); ++i) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = nib(hex[2 * i]), lo = nib(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      pending_ = errors::New("malformed TLS traffic secret");
      return;
    }
    // The digits '4' and 'f' give 4 << 4 | 15 = 0x4f.
    secret[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  auto key = RecordKey::FromSecret(*suite, secret);
  if (!key) {
    pending_ = key.error();
  } else {
    (write ? write_keys_ : read_keys_)[static_cast<int>(level)] = std::move(*key);
    // The record keys serve just the exchange with OpenSSL; the sink receives the raw secret. The
    // record key is stored first, so it is in place when the sink runs.
    auto r = sink_->InstallSecret(level, write, *suite, secret);
    if (!r) pending_ = r.error();
  }
  OPENSSL_cleanse(secret.data(), secret.size());
}

// Keeps the bytes in a member, because OpenSSL reads them after this call returns.
int Shim::AddTransportParams(const unsigned char** out, std::size_t* outlen) {
  // Encoded only now: the server's parameters depend on the client's first packet.
  local_params_ = sink_->LocalTransportParams();
  *out = local_params_.data();
  *outlen = local_params_.size();
  return 1;
}

int Shim::ParseTransportParams(const unsigned char* in, std::size_t inlen, int* al) {
  auto r = sink_->PeerTransportParams(std::span<const std::uint8_t>(in, inlen));
  if (!r) {
    // Keep the sink's error: OpenSSL will report just a failed handshake, and Advance returns
    // pending_ in its place.
    if (!pending_) pending_ = r.error();
    *al = SSL_AD_ILLEGAL_PARAMETER;
    return 0;
  }
  // Finish relies on this flag to tell that the peer sent the extension.
  peer_params_ = true;
  return 1;
}

// The first alert stands, so one that HandleRecord picked up from OpenSSL is not replaced by a
// caller's more general code. Zero means none is set yet.
Result<void> Shim::Fail(std::uint8_t alert, Error err) {
  failed_ = true;
  if (alert_ == 0) alert_ = alert;
  return errors::Fail(std::move(err));
}

Result<void> Shim::Start() {
  if (server_) return errors::Fail(errors::New("a TLS server does not start the handshake"));
  return Advance();
}

// Takes handshake bytes without record framing. Before completion they are wrapped into records
// for OpenSSL; afterwards just application-level messages are accepted, and these are parsed and
// dropped here.
Result<void> Shim::Receive(Level level, std::span<const std::uint8_t> data) {
  if (failed_) return errors::Fail(errors::New("TLS handshake already failed"));
  if (data.empty()) return {};
  if (level == Level::kApplication) {
    // After the handshake only NewSessionTicket may arrive; it is not used.
    if (!complete_) return Fail(kAlertUnexpectedMessage, errors::New("TLS data at the application level before the handshake completed"));
    post_buf_.insert(post_buf_.end(), data.begin(), data.end());
    // A message has a type byte, a 24-bit length and a body: 04 00 00 05 means len = 5, and 9
    // bytes are removed once they are there. An unfinished message waits in post_buf_ for the next
    // call.
    while (post_buf_.size() >= 4) {
      const std::size_t len = std::size_t(post_buf_[1]) << 16 | std::size_t(post_buf_[2]) << 8 | post_buf_[3];
      if (post_buf_[0] != 4) return Fail(kAlertUnexpectedMessage, errors::New("unexpected TLS post-handshake message"));
      // Refusing by the announced length keeps the buffer from growing while it waits for a huge
      // message.
      if (len > 65536) return Fail(kAlertUnexpectedMessage, errors::New("TLS post-handshake message too large"));
      if (post_buf_.size() < 4 + len) break;
      post_buf_.erase(post_buf_.begin(), post_buf_.begin() + static_cast<std::ptrdiff_t>(4 + len));
    }
    return {};
  }
  if (complete_) return Fail(kAlertUnexpectedMessage, errors::New("TLS handshake data after completion"));
  if (level < read_level_) return Fail(kAlertUnexpectedMessage, errors::New("TLS handshake data at an old encryption level"));
  std::vector<std::uint8_t> records;
  // A record carries at most 16384 bytes, so 20000 bytes go in as records of 16384 and 3616.
  for (std::size_t off = 0; off < data.size(); off += 16384) {
    const auto chunk = data.subspan(off, std::min<std::size_t>(16384, data.size() - off));
    if (level == Level::kInitial) {
      // Initial data has no TLS keys yet, so it travels as a plaintext handshake record; a chunk
      // of 300 bytes has the length bytes 01 2c.
      const std::uint8_t hdr[5] = {22, 3, 3, static_cast<std::uint8_t>(chunk.size() >> 8),
                                   static_cast<std::uint8_t>(chunk.size())};
      records.insert(records.end(), hdr, hdr + 5);
      records.insert(records.end(), chunk.begin(), chunk.end());
    } else {
      RecordKey& key = read_keys_[static_cast<int>(level)];
      if (!key.valid()) return Fail(kAlertUnexpectedMessage, errors::New("TLS handshake data before its keys"));
      // Seals as the peer would have, with the peer's secret. OpenSSL counts the records it opens,
      // so records must reach it in the order they were sealed.
      auto r = key.Seal(22, chunk, records);
      if (!r) return Fail(kAlertInternalError, r.error());
    }
  }
  read_level_ = level;
  if (BIO_write(SSL_get_rbio(ssl_), records.data(), static_cast<int>(records.size())) != static_cast<int>(records.size())) {
    return Fail(kAlertInternalError, errors::New("TLS input buffer full"));
  }
  return Advance();
}

// Runs the handshake as far as the input allows, then passes on what OpenSSL wrote.
Result<void> Shim::Advance() {
  if (complete_) return {};
  // SSL_get_error also looks at the thread's error queue, so leftovers from earlier calls could
  // turn a plain wait for input into a failure.
  ERR_clear_error();
  const int r = SSL_do_handshake(ssl_);
  // Looked at before the result, because a failure in the key log callback does not stop OpenSSL
  // and r could even be 1.
  if (pending_) {
    Error err = *pending_;
    (void)Drain();
    return Fail(kAlertInternalError, err);
  }
  if (r == 1) return Finish();
  const int code = SSL_get_error(ssl_, r);
  // The normal state between flights: OpenSSL needs more from the peer, and its own output is
  // ready to send.
  if (code == SSL_ERROR_WANT_READ) return Drain();
  // Taken before Drain, whose crypto calls work on the same error queue.
  const std::string reason = OpenSslText();
  (void)Drain();  // picks up the alert OpenSSL wrote
  return Fail(kAlertInternalError, errors::Errorf("TLS handshake failed: {}", reason));
}

// On a client our Finished message is still in the write BIO at this point. Drain comes after the
// checks, so a failed check returns before that message goes to the sink.
Result<void> Shim::Finish() {
  info_ = Collect();
  if (info_.version != 0x0304) return Fail(kAlertHandshakeFailure, errors::New("TLS 1.3 was not negotiated"));
  if (!peer_params_) return Fail(kAlertMissingExtension, errors::New("peer sent no QUIC transport parameters"));
  // A server may leave the protocol unanswered, in which case info_.alpn is empty and differs from
  // the configured one.
  if (info_.alpn != ctx_->config().alpn) {
    return Fail(kAlertNoApplicationProtocol, errors::New("no application protocol agreed"));
  }
  if (info_.early_data) return Fail(kAlertUnexpectedMessage, errors::New("TLS early data is not allowed"));
  if (const auto& verify = ctx_->config().verify) {
    auto r = verify(info_);
    if (!r) return Fail(kAlertBadCertificate, r.error());
  }
  // From here Export works and Receive accepts just application-level data.
  complete_ = true;
  TV_CHECK(Drain());
  // OpenSSL reads and writes no more records: an open connection need not
  // keep its record buffers.
  SSL_free_buffers(ssl_);
  return {};
}

HandshakeInfo Shim::Collect() const {
  HandshakeInfo info;
  info.version = static_cast<std::uint16_t>(SSL_version(ssl_));
  // For a group without a NID of its own, OpenSSL returns the protocol number combined with
  // TLSEXT_nid_unknown. The low 16 bits give the number back, 0x11ec for the hybrid group.
  const int nid = SSL_get_negotiated_group(ssl_);
  const char* name = nid != 0 ? SSL_group_to_name(ssl_, nid) : nullptr;
  if (nid & TLSEXT_nid_unknown) info.group_id = static_cast<std::uint16_t>(nid & 0xffff);
  for (const auto& g : kGroups) {
    // Groups with a NID match by name, so "x25519" yields 0x001d and "X25519"; the others match by
    // the number found above.
    if ((name && std::strcmp(name, g.openssl) == 0) || (info.group_id != 0 && info.group_id == g.id)) {
      info.group_id = g.id;
      info.group_name = g.name;
    }
  }
  // A group missing from the table keeps OpenSSL's name.
  if (info.group_name.empty() && name) info.group_name = name;
  const unsigned char* alpn = nullptr;
  unsigned alpn_len = 0;
  SSL_get0_alpn_selected(ssl_, &alpn, &alpn_len);
  // The protocol is not zero-terminated, so its length must be passed.
  if (alpn) info.alpn.assign(reinterpret_cast<const char*>(alpn), alpn_len);
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl_)) info.cipher = SSL_CIPHER_standard_name(c);
  info.resumed = SSL_session_reused(ssl_) == 1;
  info.early_data = SSL_get_early_data_status(ssl_) == SSL_EARLY_DATA_ACCEPTED;
  // i2d_X509 allocates the buffer, which has to be freed with OPENSSL_free after the copy.
  auto add = [&info](X509* x) {
    unsigned char* der = nullptr;
    const int len = i2d_X509(x, &der);
    if (len > 0) info.peer_certificates.emplace_back(der, der + len);
    OPENSSL_free(der);
  };
  // On a server OpenSSL's peer chain leaves out the leaf, on a client it includes it. Adding it
  // here puts the leaf first in both roles.
  if (server_) {
    if (X509* leaf = SSL_get0_peer_certificate(ssl_)) add(leaf);
  }
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) add(sk_X509_value(chain, i));
  }
  return info;
}

// Collects OpenSSL's output and handles it one whole record at a time; an incomplete record stays
// in out_buf_ for the next call.
Result<void> Shim::Drain() {
  std::uint8_t buf[4096];
  BIO* wbio = SSL_get_wbio(ssl_);
  int n;
  while ((n = BIO_read(wbio, buf, sizeof buf)) > 0) out_buf_.insert(out_buf_.end(), buf, buf + n);
  std::size_t off = 0;
  Result<void> result;
  while (out_buf_.size() - off >= 5) {
    // Bytes 3 and 4 hold the body length: 01 2c means 300, so the record spans 305 bytes.
    const std::size_t len = std::size_t(out_buf_[off + 3]) << 8 | out_buf_[off + 4];
    if (out_buf_.size() - off < 5 + len) break;
    result = HandleRecord(std::span<const std::uint8_t>(out_buf_).subspan(off, 5 + len));
    off += 5 + len;
    if (!result) break;
  }
  // Removes the handled records in one step, including one that failed, so it is not handled
  // twice.
  out_buf_.erase(out_buf_.begin(), out_buf_.begin() + static_cast<std::ptrdiff_t>(off));
  if (!result) {
    failed_ = true;
    return result;
  }
  return {};
}

// Undoes OpenSSL's record protection with the same write keys and passes on the bare handshake
// bytes. Records must come in the order OpenSSL wrote them, since both the key's sequence number
// and the level changes depend on it.
Result<void> Shim::HandleRecord(std::span<const std::uint8_t> record) {
  const std::uint8_t outer = record[0];
  std::vector<std::uint8_t> content;
  std::uint8_t type = outer;
  if (outer == 23) {
    // The first encrypted record shows that OpenSSL has left the Initial level. The move to
    // application keys waits for the record after our Finished message.
    if (write_level_ == Level::kInitial) write_level_ = Level::kHandshake;
    if (finished_sent_ && write_level_ == Level::kHandshake) write_level_ = Level::kApplication;
    RecordKey& key = write_keys_[static_cast<int>(write_level_)];
    if (!key.valid()) return Fail(kAlertInternalError, errors::New("TLS wrote a record before its keys"));
    auto t = key.Open(record, content);
    if (!t) return Fail(kAlertInternalError, t.error());
    type = *t;
  } else {
    content.assign(record.begin() + 5, record.end());
  }
  switch (type) {
    case 21:  // alert
      // An alert is a level byte and a code. The code is kept in alert_ and the record is not
      // passed to the sink.
      if (content.size() >= 2 && alert_ == 0) alert_ = content[1];
      return {};
    case 22: {
      if (outer == 22 && write_level_ != Level::kInitial) {
        return Fail(kAlertInternalError, errors::New("TLS wrote a plaintext handshake record after the key change"));
      }
      if (write_level_ == Level::kHandshake) {
        // Find the end of our Finished message: later records use the
        // application keys.
        std::size_t i = 0;
        // The parser state lives in members because a message may span records. A Finished message
        // of a SHA-256 suite starts 14 00 00 20: the fourth byte sets msg_left_ to 32, and once 32
        // more bytes have passed, type 20 sets finished_sent_.
        while (i < content.size()) {
          if (msg_left_ == 0) {
            msg_hdr_[msg_hdr_len_++] = content[i++];
            if (msg_hdr_len_ == 4) {
              msg_left_ = std::size_t(msg_hdr_[1]) << 16 | std::size_t(msg_hdr_[2]) << 8 | msg_hdr_[3];
              msg_hdr_len_ = 0;
              // An empty body never reaches the branch below, so the end of the message is noted
              // here.
              if (msg_left_ == 0 && msg_hdr_[0] == 20) finished_sent_ = true;
            }
          } else {
            const std::size_t take = std::min(msg_left_, content.size() - i);
            i += take;
            msg_left_ -= take;
            if (msg_left_ == 0 && msg_hdr_[0] == 20) finished_sent_ = true;
          }
        }
      }
      // Still the level this record was protected with, even if it has just completed the Finished
      // message.
      auto r = sink_->SendHandshake(write_level_, content);
      if (!r) return Fail(kAlertInternalError, r.error());
      return {};
    }
    default:
      // ChangeCipherSpec and application data never travel in CRYPTO frames.
      return Fail(kAlertUnexpectedMessage, errors::New("unexpected TLS record type"));
  }
}

// Derives keying material from the finished session. It is refused until Finish has passed its
// checks, so a peer that was turned down yields none.
Result<std::vector<std::uint8_t>> Shim::Export(std::string_view label, std::span<const std::uint8_t> context,
                                               std::size_t length) const {
  if (!complete_) return errors::Fail(errors::New("TLS handshake not complete"));
  std::vector<std::uint8_t> out(length);
  if (SSL_export_keying_material(ssl_, out.data(), out.size(), label.data(), label.size(), context.data(),
                                 context.size(), 1) != 1) {
    return errors::Fail(errors::New("TLS keying material export failed"));
  }
  return out;
}

}  // namespace tarnvex::quic::detail
