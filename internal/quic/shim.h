// The bridge between OpenSSL's TLS 1.3 state machine and QUIC's CRYPTO
// streams. OpenSSL runs the handshake over memory BIOs; the traffic secrets
// come from its key-log callback; the records it writes are opened here and
// their handshake messages handed to QUIC level by level, and the CRYPTO bytes
// QUIC receives are framed and protected as records for OpenSSL to read. The
// QUIC transport parameters travel as TLS extension 0x39. Internal.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/quic/record.h"
#include "internal/quic/tls.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace tarnvex::quic::detail {

enum class Level { kInitial = 0, kHandshake = 1, kApplication = 2 };

// What the shim needs from the QUIC side.
class ShimSink {
 public:
  virtual ~ShimSink() = default;
  // A traffic secret for `level` became known (`write`: for sending).
  virtual Result<void> InstallSecret(Level level, bool write, const Suite& suite,
                                     std::span<const std::uint8_t> secret) = 0;
  // Handshake bytes to send at `level`.
  virtual Result<void> SendHandshake(Level level, std::span<const std::uint8_t> data) = 0;
  // The encoded local transport parameters.
  virtual std::vector<std::uint8_t> LocalTransportParams() = 0;
  // The peer's transport parameters arrived.
  virtual Result<void> PeerTransportParams(std::span<const std::uint8_t> data) = 0;
};

// A TlsConfig with the OpenSSL context of its fixed material: the groups,
// the certificate chain and key, the trust anchors and the verification mode.
// The per-connection parts (application protocol, server name, clock and
// verification step) are read from config() by each session.
class TlsContext {
 public:
  // Builds a context of its own for `config`.
  static Result<std::shared_ptr<TlsContext>> New(const TlsConfig& config, bool server);
  // Like New, but an OpenSSL context built before for equal fixed material is
  // reused; it is never changed after it was built.
  static Result<std::shared_ptr<TlsContext>> Shared(const TlsConfig& config, bool server);
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* ctx() const;
  // The configuration without its private key (the OpenSSL context holds it).
  const TlsConfig& config() const { return config_; }
  bool server() const { return server_; }

  struct Handle;

 private:
  TlsContext() = default;
  std::shared_ptr<Handle> handle_;
  TlsConfig config_;
  bool server_ = false;
};

class Shim {
 public:
  static Result<std::unique_ptr<Shim>> New(std::shared_ptr<const TlsContext> ctx, ShimSink* sink);
  ~Shim();
  Shim(const Shim&) = delete;
  Shim& operator=(const Shim&) = delete;

  // Client: produces the ClientHello.
  Result<void> Start();
  // CRYPTO bytes received at `level`, in order.
  Result<void> Receive(Level level, std::span<const std::uint8_t> data);

  bool complete() const { return complete_; }
  // The TLS alert that a failed Start or Receive reports to the peer.
  std::uint8_t alert() const { return alert_; }
  // The alert OpenSSL itself sent, when one was seen (0 when none).
  const HandshakeInfo& info() const { return info_; }

  // The keying-material exporter of RFC 8446 section 7.5.
  Result<std::vector<std::uint8_t>> Export(std::string_view label, std::span<const std::uint8_t> context,
                                           std::size_t length) const;

  const TlsConfig& config() const { return ctx_->config(); }

  // OpenSSL callbacks.
  void OnKeyLog(const char* line);
  int AddTransportParams(const unsigned char** out, std::size_t* outlen);
  int ParseTransportParams(const unsigned char* in, std::size_t inlen, int* al);

 private:
  Shim() = default;
  Result<void> Advance();
  Result<void> Drain();
  Result<void> Finish();
  Result<void> HandleRecord(std::span<const std::uint8_t> record);
  Result<void> Fail(std::uint8_t alert, Error err);
  HandshakeInfo Collect() const;

  std::shared_ptr<const TlsContext> ctx_;
  ShimSink* sink_ = nullptr;
  SSL* ssl_ = nullptr;
  bool server_ = false;
  bool complete_ = false;
  bool failed_ = false;
  std::uint8_t alert_ = 0;
  std::optional<Error> pending_;      // an error met inside an OpenSSL callback
  std::vector<std::uint8_t> local_params_;
  bool peer_params_ = false;

  // Output side: records OpenSSL wrote, opened level by level.
  std::vector<std::uint8_t> out_buf_;
  Level write_level_ = Level::kInitial;
  RecordKey write_keys_[3];
  // Handshake message boundary tracking of the output at the handshake level.
  std::uint8_t msg_hdr_[4] = {};
  std::size_t msg_hdr_len_ = 0;
  std::size_t msg_left_ = 0;
  bool finished_sent_ = false;

  // Input side.
  Level read_level_ = Level::kInitial;
  RecordKey read_keys_[3];
  std::vector<std::uint8_t> post_buf_;  // post-handshake messages

  HandshakeInfo info_;
};

}  // namespace tarnvex::quic::detail
