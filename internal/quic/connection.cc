// One QUIC connection: the library's callbacks, the TLS shim's sink, and
// the writing of what the connection has to send.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "internal/quic/transport_internal.h"

namespace tarnvex::quic {

namespace {

void DebugLog(void*, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
  fputc('\n', stderr);
}

// Whatever is neither Initial nor Handshake counts as application level here, while the reverse
// switch in OnRecvCryptoData refuses an unknown level.
ngtcp2_crypto_level ToNg(Level level) {
  switch (level) {
    case Level::kInitial: return NGTCP2_CRYPTO_LEVEL_INITIAL;
    case Level::kHandshake: return NGTCP2_CRYPTO_LEVEL_HANDSHAKE;
    default: return NGTCP2_CRYPTO_LEVEL_APPLICATION;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// ngtcp2 callbacks.

namespace {

// Init passes the ConnCore itself as the library's user data, so the cast holds. The pointer is
// borrowed, not counted.
ConnCore* Core(void* user_data) { return static_cast<ConnCore*>(user_data); }

// First step of a client. The Initial keys are installed before the shim starts, since the first
// TLS message travels in Initial packets. A callback can return only a number, so the TLS error
// waits in tls_error_ for CloseWithLibError.
int OnClientInitial(ngtcp2_conn* conn, void* ud) {
  if (ngtcp2_crypto_recv_client_initial_cb(conn, ngtcp2_conn_get_dcid(conn), ud) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  ConnCore* c = Core(ud);
  auto r = c->shim_->Start();
  if (!r) {
    c->tls_error_ = r.error();
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int OnRecvCryptoData(ngtcp2_conn* conn, ngtcp2_crypto_level level, uint64_t, const uint8_t* data, size_t len,
                     void* ud) {
  ConnCore* c = Core(ud);
  Level lv;
  switch (level) {
    case NGTCP2_CRYPTO_LEVEL_INITIAL: lv = Level::kInitial; break;
    case NGTCP2_CRYPTO_LEVEL_HANDSHAKE: lv = Level::kHandshake; break;
    case NGTCP2_CRYPTO_LEVEL_APPLICATION: lv = Level::kApplication; break;
    default: return NGTCP2_ERR_CRYPTO;
  }
  // Taken before Receive so that completion is acted on once: TLS messages after the handshake
  // find it already true.
  const bool was_complete = c->shim_->complete();
  auto r = c->shim_->Receive(lv, std::span<const std::uint8_t>(data, len));
  if (!r) {
    // Set by PeerTransportParams while Receive runs. Returning the library's own code makes the
    // close name the transport parameters instead of a TLS alert.
    if (c->param_error_ != 0) return c->param_error_;
    if (!c->tls_error_) c->tls_error_ = r.error();
    ngtcp2_conn_set_tls_alert(conn, c->shim_->alert());
    return NGTCP2_ERR_CRYPTO;
  }
  if (!was_complete && c->shim_->complete()) {
    // Copied before the library is told, so info_ is filled when OnHandshakeCompleted announces
    // the connection.
    c->info_ = c->shim_->info();
    ngtcp2_conn_handshake_completed(conn);
  }
  return 0;
}

// A server is established here, and goes to Enqueue only while its endpoint listens. A client only
// notes completion; it is established once the server confirms, in OnHandshakeConfirmed.
int OnHandshakeCompleted(ngtcp2_conn*, void* ud) {
  ConnCore* c = Core(ud);
  c->completed_ = true;
  if (c->server_) {
    c->established_ = true;
    if (c->ep_->listening_) c->ep_->Enqueue(c->shared_from_this());
    c->ep_->Changed(*c);
  } else {
    c->Notify();
  }
  return 0;
}

int OnHandshakeConfirmed(ngtcp2_conn*, void* ud) {
  ConnCore* c = Core(ud);
  if (!c->server_) {
    c->established_ = true;
    c->Notify();
  }
  return 0;
}

int OnRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len, void* ud,
                     void*) {
  ConnCore* c = Core(ud);
  StreamState& s = c->streams_[id];
  s.id = id;
  // No flow-control credit is given back here, so with a slow reader recv grows no further than
  // the window the peer was granted.
  s.recv.insert(s.recv.end(), data, data + len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin_received = true;
  c->Notify();
  return 0;
}

int OnStreamOpen(ngtcp2_conn*, int64_t id, void* ud) {
  ConnCore* c = Core(ud);
  StreamState& s = c->streams_[id];
  s.id = id;
  if (ngtcp2_is_bidi_stream(id)) {
    c->incoming_streams_.push_back(id);
    c->Notify();
  }
  return 0;
}

int OnStreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
  ConnCore* c = Core(ud);
  if (StreamState* s = c->FindStream(id)) {
    s->closed = true;
    if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) {
      const Error err = errors::WrapText(fmt::format("stream {} closed with code {}", id, code), ErrStreamReset);
      // After a FIN the peer's data is complete and stays readable, so the close is no read error
      // then.
      if (!s->fin_received && !s->read_error) s->read_error = err;
      if (!s->write_error) s->write_error = err;
    }
  }
  if (!ngtcp2_conn_is_local_stream(c->conn_, id) && ngtcp2_is_bidi_stream(id)) {
    // The peer may open a new stream once this one is gone.
    ngtcp2_conn_extend_max_streams_bidi(c->conn_, 1);
  }
  c->Notify();
  return 0;
}

int OnStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
  ConnCore* c = Core(ud);
  StreamState& s = c->streams_[id];
  s.id = id;
  s.read_error = errors::WrapText(fmt::format("stream {} reset by peer with code {}", id, code), ErrStreamReset);
  c->Notify();
  return 0;
}

int OnStreamStopSending(ngtcp2_conn*, int64_t id, uint64_t code, void* ud, void*) {
  ConnCore* c = Core(ud);
  StreamState& s = c->streams_[id];
  s.id = id;
  if (!s.write_error) {
    s.write_error = errors::WrapText(fmt::format("stream {} stopped by peer with code {}", id, code), ErrStreamReset);
  }
  c->Notify();
  return 0;
}

// Frees chunks that are acknowledged as a whole. The library keeps pointers into them for
// retransmission, so a partly acknowledged chunk must stay in place. With base 0, chunks of 1000
// and 500 bytes and data acknowledged up to 1200, the first goes, base becomes 1000, and the
// second stays because 1500 is past 1200.
int OnAckedStreamData(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
  ConnCore* c = Core(ud);
  StreamState* s = c->FindStream(id);
  if (!s) return 0;
  const std::uint64_t acked = offset + len;
  while (!s->chunks.empty() && s->base + s->chunks.front().size() <= acked) {
    s->base += s->chunks.front().size();
    s->chunks.pop_front();
  }
  c->Notify();
  return 0;
}

int OnExtendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
  ConnCore* c = Core(ud);
  if (StreamState* s = c->FindStream(id)) s->blocked = false;
  return 0;
}

int OnExtendMaxLocalStreams(ngtcp2_conn*, uint64_t, void* ud) {
  Core(ud)->Notify();
  return 0;
}

int OnRecvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* ud) {
  ConnCore* c = Core(ud);
  // Small ones that arrive while a reader waits with nothing queued go to its
  // sink at the end of this pass, with no wake-up of the reader; the bulk is
  // left to the reader, which moves it in batches.
  if (len <= kUrgentDatagram && c->Sinks()) {
    // An empty size list marks the first such datagram of the pass, so the connection enters
    // sinking_ once however many follow.
    if (c->dgram_sunk_sizes_.empty()) c->ep_->sinking_.push_back(c->shared_from_this());
    // Payloads lie end to end in one buffer. Growth may move it, so FlushSunk makes the spans only
    // when the pass is over.
    c->dgram_sunk_.insert(c->dgram_sunk_.end(), data, data + len);
    c->dgram_sunk_sizes_.push_back(len);
    return 0;
  }
  // Small datagrams wait apart from the bulk and are taken first.
  DatagramQueue& q = len <= kUrgentDatagram ? c->dgram_in_urgent_ : c->dgram_in_;
  const ngtcp2_tstamp now = Now();
  if (&q == &c->dgram_in_) c->DropStaleReceived(now);
  // The drop is counted, not returned as an error: datagrams may be lost, while a non-zero return
  // would end the connection.
  if (q.full()) {  // unread: dropped
    ++c->receive_drops_;
    return 0;
  }
  q.Push(std::span<const std::uint8_t>(data, len));
  q.Stamp(now);
  c->Notify();
  return 0;
}

int OnLostDatagram(ngtcp2_conn*, uint64_t, void* ud) {
  ++Core(ud)->lost_datagrams_;
  return 0;
}

}  // namespace

bool ConnCore::Sinks() const {
  // Once one is kept, the small ones after it this pass follow it to the
  // sink: a large one queued meanwhile is taken after them either way.
  if (!dgram_sink_ || dgram_readers_ == 0 || !ep_->serving_) return false;
  // The first datagram of a pass needs both queues empty, or it would overtake older ones that the
  // reader has yet to take.
  return !dgram_sunk_sizes_.empty() || (dgram_in_urgent_.empty() && dgram_in_.empty());
}

// Hands the kept datagrams to the sink in one call. Sizes 40, 60 and 52 give spans at offsets 0,
// 40 and 100. The sink returns how many it took from the front; what it left is queued in order
// for the reader.
void ConnCore::FlushSunk(ngtcp2_tstamp now) {
  dgram_sunk_spans_.clear();
  std::size_t off = 0;
  for (std::size_t n : dgram_sunk_sizes_) {
    dgram_sunk_spans_.emplace_back(dgram_sunk_.data() + off, n);
    off += n;
  }
  // The reader still waits (it needs the lock to leave), so nothing it takes
  // can come between: the rest go to the urgent queue, empty until now.
  const std::size_t taken = dgram_sink_ ? dgram_sink_(dgram_sunk_spans_) : 0;
  for (std::size_t i = taken; i < dgram_sunk_spans_.size(); ++i) {
    if (dgram_in_urgent_.full()) {
      // Nothing leaves the queue in this loop, so the rest cannot fit either: with 5 spans and a
      // full queue at index 3, 2 drops are counted.
      receive_drops_ += dgram_sunk_spans_.size() - i;
      break;
    }
    dgram_in_urgent_.Push(dgram_sunk_spans_[i]);
    dgram_in_urgent_.Stamp(now);
  }
  if (taken < dgram_sunk_spans_.size()) Notify();
  dgram_sunk_.clear();
  // The empty list also lets the next pass enter the connection in sinking_ again.
  dgram_sunk_sizes_.clear();
}

namespace {

void OnRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { Random(dest, len); }

int OnNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  ConnCore* c = Core(ud);
  std::uint8_t data[NGTCP2_MAX_CIDLEN];
  Random(data, cidlen);
  ngtcp2_cid_init(cid, data, cidlen);
  Random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  // A server registers each new id with its endpoint, under the same key that OnRemoveConnectionId
  // later uses to take it out.
  if (c->server_) c->ep_->Register(CidKey(data, cidlen), c->shared_from_this());
  return 0;
}

int OnRemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  ConnCore* c = Core(ud);
  if (c->server_) {
    const std::string key = CidKey(cid->data, cid->datalen);
    c->ep_->Unregister(key);
    std::erase(c->cids_, key);
  }
  return 0;
}

// The roles differ in how they start and when they are established. A client needs OnClientInitial
// to start its shim and OnHandshakeConfirmed to become established; a server is established at
// completion and has no use for either.
ngtcp2_callbacks Callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = OnClientInitial;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.handshake_confirmed = OnHandshakeConfirmed;
  }
  cb.recv_crypto_data = OnRecvCryptoData;
  cb.handshake_completed = OnHandshakeCompleted;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = OnRand;
  cb.get_new_connection_id = OnNewConnectionId;
  cb.remove_connection_id = OnRemoveConnectionId;
  cb.recv_stream_data = OnRecvStreamData;
  cb.stream_open = OnStreamOpen;
  cb.stream_close = OnStreamClose;
  cb.stream_reset = OnStreamReset;
  cb.stream_stop_sending = OnStreamStopSending;
  cb.acked_stream_data_offset = OnAckedStreamData;
  cb.extend_max_stream_data = OnExtendMaxStreamData;
  cb.extend_max_local_streams_bidi = OnExtendMaxLocalStreams;
  cb.recv_datagram = OnRecvDatagram;
  cb.lost_datagram = OnLostDatagram;
  return cb;
}

}  // namespace

// ---------------------------------------------------------------------------
// ConnCore.

ConnCore::~ConnCore() {
  // The shim was given this object as its sink, and the sink methods use conn_, so the shim goes
  // first.
  shim_.reset();
  if (conn_) ngtcp2_conn_del(conn_);
}

// Creates the library connection and then the TLS shim, and sends nothing itself. server_ must be
// set before the call, because it picks both the callbacks and the constructor. original_dcid may
// be null.
Result<void> ConnCore::Init(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_path& path,
                            std::uint32_t version, const ngtcp2_cid* original_dcid, const Config& config,
                            std::shared_ptr<const TlsContext> tls) {
  ngtcp2_path_storage_init(&ps_, path.local.addr, path.local.addrlen, path.remote.addr, path.remote.addrlen, nullptr);
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = Now();
  // The configured time-out bounds the time without a packet from the peer
  // while the handshake is incomplete (see HandshakeIdleExpiry); the
  // library's own bound, on the whole handshake, is twice that, so that a
  // peer that trickles its packets still ends.
  heard_ = settings.initial_ts;
  handshake_idle_ = Nanos(config.handshake_timeout);
  settings.handshake_timeout = 2 * handshake_idle_;
  settings.max_window = 0;         // fixed windows: credit comes back only as data is read
  settings.max_stream_window = 0;
  // The library's loss-based controllers stop growing the window at a few
  // times the delivery rate over the smallest round trip ever seen. Between
  // hosts of one site that round trip is tens of microseconds while packets
  // wait milliseconds inside both processes under load, so the window stayed
  // near 40-75 KB, datagrams held back past their sojourn bound were dropped
  // by the thousand each second, and tunnelled TCP took that for loss. BBRv2
  // sizes the window from the delivery rate with room for acknowledgements
  // that arrive in bursts, and still backs off where the path loses packets.
  settings.cc_algo = NGTCP2_CC_ALGO_BBR2;
  if (std::getenv("TV_QUIC_DEBUG")) {
    settings.log_printf = DebugLog;
  }
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = config.stream_window;
  params.initial_max_stream_data_bidi_remote = config.stream_window;
  params.initial_max_stream_data_uni = config.stream_window;
  params.initial_max_data = config.connection_window;
  params.initial_max_streams_bidi = config.max_incoming_bidi_streams;
  params.initial_max_streams_uni = config.max_incoming_uni_streams;
  params.max_idle_timeout = Nanos(config.idle_timeout);
  // 65535 adds no limit of its own to a frame that fits a packet; 0 tells the peer that datagrams
  // are not accepted.
  params.max_datagram_frame_size = config.datagrams ? 65535 : 0;
  datagrams_local_ = config.datagrams;
  if (original_dcid) params.original_dcid = *original_dcid;

  const ngtcp2_callbacks cb = Callbacks(server_);
  const int rv = server_ ? ngtcp2_conn_server_new(&conn_, &dcid, &scid, &ps_.path, version, &cb, &settings, &params,
                                                  nullptr, this)
                         : ngtcp2_conn_client_new(&conn_, &dcid, &scid, &ps_.path, version, &cb, &settings, &params,
                                                  nullptr, this);
  if (rv != 0) return errors::Fail(errors::Errorf("QUIC connection: {}", ngtcp2_strerror(rv)));
  if (config.keep_alive.count() > 0) ngtcp2_conn_set_keep_alive_timeout(conn_, Nanos(config.keep_alive));
  // The shim comes after conn_, which its sink methods depend on. If this fails, the destructor
  // still frees conn_.
  shim_ = TV_TRY(Shim::New(std::move(tls), this));
  return {};
}

// Takes one secret for one level and direction. The first call fixes the cipher context, which
// must be in place before a key is derived, since the derivation takes its hash and ciphers from
// there. Later calls do not look at the suite again.
Result<void> ConnCore::InstallSecret(Level level, bool write, const detail::Suite& suite,
                                     std::span<const std::uint8_t> secret) {
  if (!crypto_ctx_set_) {
    ngtcp2_crypto_ctx ctx{};
    ctx.aead.max_overhead = 16;
    switch (suite.id) {
      case 0x1301:
        // The GnuTLS backend of ngtcp2 expects the algorithm number itself in the handle, not a
        // pointer to an object, so nothing is owned here.
        ctx.aead.native_handle = reinterpret_cast<void*>(static_cast<intptr_t>(GNUTLS_CIPHER_AES_128_GCM));
        ctx.md.native_handle = reinterpret_cast<void*>(static_cast<intptr_t>(GNUTLS_DIG_SHA256));
        // Header protection needs bare AES on a single 16-byte block, which CBC yields when the IV
        // is zero.
        ctx.hp.native_handle = reinterpret_cast<void*>(static_cast<intptr_t>(GNUTLS_CIPHER_AES_128_CBC));
        // How many packets one key may protect, here 8,388,608, and below it how many may fail to
        // decrypt. The limits belong to the AEAD, so ChaCha20-Poly1305 has different ones.
        ctx.max_encryption = 1ULL << 23;
        ctx.max_decryption_failure = 1ULL << 52;
        break;
      case 0x1302:
        ctx.aead.native_handle = reinterpret_cast<void*>(static_cast<intptr_t>(GNUTLS_CIPHER_AES_256_GCM));
        ctx.md.native_handle = reinterpret_cast<void*>(static_cast<intptr_t>(GNUTLS_DIG_SHA384));
        ctx.hp.native_handle = reinterpret_cast<void*>(static_cast<intptr_t>(GNUTLS_CIPHER_AES_256_CBC));
        ctx.max_encryption = 1ULL << 23;
        ctx.max_decryption_failure = 1ULL << 52;
        break;
      case 0x1303:
        ctx.aead.native_handle = reinterpret_cast<void*>(static_cast<intptr_t>(GNUTLS_CIPHER_CHACHA20_POLY1305));
        ctx.md.native_handle = reinterpret_cast<void*>(static_cast<intptr_t>(GNUTLS_DIG_SHA256));
        ctx.hp.native_handle = reinterpret_cast<void*>(static_cast<intptr_t>(GNUTLS_CIPHER_CHACHA20_32));
        ctx.max_encryption = 1ULL << 62;
        ctx.max_decryption_failure = 1ULL << 36;
        break;
      default:
        return errors::Fail(errors::New("unsupported TLS cipher suite"));
    }
    ngtcp2_conn_set_crypto_ctx(conn_, &ctx);
    crypto_ctx_set_ = true;
  }
  const int rv = write ? ngtcp2_crypto_derive_and_install_tx_key(conn_, nullptr, nullptr, nullptr, ToNg(level),
                                                                 secret.data(), secret.size())
                       : ngtcp2_crypto_derive_and_install_rx_key(conn_, nullptr, nullptr, nullptr, ToNg(level),
                                                                 secret.data(), secret.size());
  if (rv != 0) return errors::Fail(errors::New("QUIC key installation failed"));
  return {};
}

Result<void> ConnCore::SendHandshake(Level level, std::span<const std::uint8_t> data) {
  const int rv = ngtcp2_conn_submit_crypto_data(conn_, ToNg(level), data.data(), data.size());
  if (rv != 0) return errors::Fail(errors::Errorf("QUIC handshake data: {}", ngtcp2_strerror(rv)));
  return {};
}

std::vector<std::uint8_t> ConnCore::LocalTransportParams() {
  std::vector<std::uint8_t> buf(512);
  const ngtcp2_ssize n = ngtcp2_conn_encode_local_transport_params(conn_, buf.data(), buf.size());
  // A negative count is an encoding error; the empty vector is the caller's only sign of it.
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buf;
}

Result<void> ConnCore::PeerTransportParams(std::span<const std::uint8_t> data) {
  const int rv = ngtcp2_conn_decode_remote_transport_params(conn_, data.data(), data.size());
  if (rv != 0) {
    // Kept because OnRecvCryptoData sees only the shim's failure but has to return the exact
    // library code.
    param_error_ = rv;
    return errors::Fail(errors::Errorf("QUIC transport parameters: {}", ngtcp2_strerror(rv)));
  }
  return {};
}

Error ConnCore::PeerCloseError() {
  ngtcp2_connection_close_error ce;
  ngtcp2_conn_get_connection_close_error(conn_, &ce);
  const std::string reason(reinterpret_cast<const char*>(ce.reason), ce.reason ? ce.reasonlen : 0);
  switch (ce.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return errors::WrapText(
                 fmt::format("connection closed by peer with application code {}: {}", ce.error_code, reason),
                 ApplicationClose(ce.error_code))
          .Marked(ErrClosed);
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return errors::WrapText(ErrIdleTimeout.Message(), ErrIdleTimeout).Marked(ErrClosed);
    default:
      break;
  }
  // TLS alerts fill the 256 codes from NGTCP2_CRYPTO_ERROR up, with the alert in the low byte:
  // 0x128 masks to 0x100 and carries alert 0x28, which is 40.
  if ((ce.error_code & ~0xffULL) == NGTCP2_CRYPTO_ERROR) {
    const auto alert = static_cast<std::uint8_t>(ce.error_code & 0xff);
    return errors::Errorf("peer refused the TLS handshake: alert {} ({})", alert, AlertText(alert)).Marked(ErrClosed);
  }
  return errors::Errorf("connection closed by peer with transport error 0x{:x}{}{}", ce.error_code,
                        reason.empty() ? "" : ": ", reason)
      .Marked(ErrClosed);
}

// Ends the connection once: the first cause wins and later calls do nothing. A close packet goes
// out only if ccerr is given and neither side has closed yet. Streams keep an error they already
// had; the others get the closing one.
void ConnCore::Terminate(Error err, const ngtcp2_connection_close_error* ccerr) {
  if (closed_) return;
  if (ccerr && conn_ && !ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    std::uint8_t buf[kMaxPacket];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof buf, ccerr, Now());
    if (n > 0) ep_->Send(ps_.path, buf, static_cast<std::size_t>(n));
  }
  closed_ = std::move(err);
  for (auto& [id, s] : streams_) {
    if (!s.read_error) s.read_error = *closed_;
    if (!s.write_error) s.write_error = *closed_;
  }
  Notify();
  ep_->Changed(*this);
}

// Maps a library error to an end of the connection. When the peer closed first, a timer ran out or
// the library asks to drop the connection, no close packet is sent. Otherwise the peer is told the
// TLS alert or the matching transport code.
void ConnCore::CloseWithLibError(int liberr) {
  if (liberr == NGTCP2_ERR_DRAINING) {
    Terminate(PeerCloseError(), nullptr);
    return;
  }
  if (liberr == NGTCP2_ERR_IDLE_CLOSE) {
    Terminate(errors::WrapText(ErrIdleTimeout.Message(), ErrIdleTimeout).Marked(ErrClosed), nullptr);
    return;
  }
  if (liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    TerminateHandshakeTimeout();
    return;
  }
  if (liberr == NGTCP2_ERR_DROP_CONN) {
    Terminate(errors::New("connection dropped").Marked(ErrClosed), nullptr);
    return;
  }
  ngtcp2_connection_close_error ce;
  ngtcp2_connection_close_error_default(&ce);
  Error err = errors::Errorf("QUIC connection failed: {}", ngtcp2_strerror(liberr)).Marked(ErrClosed);
  if (liberr == NGTCP2_ERR_CRYPTO) {
    const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ce, alert, nullptr, 0);
    if (tls_error_) err = *tls_error_;
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ce, liberr, nullptr, 0);
    // Reached when OnClientInitial could not start the shim. Testing the code keeps a TLS error
    // from masking an unrelated failure.
    if (tls_error_ && liberr == NGTCP2_ERR_CALLBACK_FAILURE) err = *tls_error_;
  }
  Terminate(std::move(err), &ce);
}

void ConnCore::TerminateHandshakeTimeout() {
  Terminate(errors::WrapText(ErrHandshakeTimeout.Message(), ErrHandshakeTimeout).Marked(ErrClosed), nullptr);
}

// The time at which the peer's silence ends the handshake, or UINT64_MAX for no bound. The
// comparison comes before the addition because a wrapped sum would lie in the past and end the
// connection at once.
ngtcp2_tstamp ConnCore::HandshakeIdleExpiry() const {
  if (ngtcp2_conn_get_handshake_completed(conn_)) return UINT64_MAX;
  return heard_ > UINT64_MAX - handshake_idle_ ? UINT64_MAX : heard_ + handshake_idle_;
}

void ConnCore::OnPacket(const ngtcp2_path& path, const std::uint8_t* data, std::size_t len) {
  if (closed_) return;
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp now = Now();
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now);
  if (rv != 0) {
    CloseWithLibError(rv);
    return;
  }
  // Moved only after the packet was read without error; it restarts the silence that
  // HandshakeIdleExpiry measures.
  heard_ = now;
}

void ConnCore::OnExpiry() {
  if (closed_) return;
  // The library knows nothing of this bound, so it is tested apart from the library's own timers.
  if (HandshakeIdleExpiry() <= Now()) {
    TerminateHandshakeTimeout();
    return;
  }
  ngtcp2_conn_stat before;
  ngtcp2_conn_get_conn_stat(conn_, &before);
  const int rv = ngtcp2_conn_handle_expiry(conn_, Now());
  if (rv != 0) {
    CloseWithLibError(rv);
    return;
  }
  ngtcp2_conn_stat after;
  ngtcp2_conn_get_conn_stat(conn_, &after);
  // The library does not say which timer fired. A probe time-out shows only as a higher pto_count
  // after the call than before it.
  if (after.pto_count > before.pto_count) ++probe_timeouts_;
}

// A closed connection asks for no timer, and conn_ is not consulted for it.
ngtcp2_tstamp ConnCore::Expiry() const {
  return closed_ ? UINT64_MAX : std::min(ngtcp2_conn_get_expiry(conn_), HandshakeIdleExpiry());
}

// Writes packets until the library has nothing more or may send no more. Datagrams go before
// stream data in each round, and one refused by congestion ends the whole pass, streams included.
void ConnCore::Flush() {
  if (closed_) return;
  const std::size_t maxlen = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  const ngtcp2_tstamp ts = Now();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  for (auto& [id, s] : streams_) s.blocked = false;

  // Each packet is written straight into the endpoint's send batch.
  for (int guard = 0; guard < 4096; ++guard) {
    // Several rounds may build one packet. After WRITE_MORE the library goes on where it left off,
    // so NextSlot has to give the same memory until Commit takes the packet.
    const std::span<std::uint8_t> slot = ep_->NextSlot();
    std::uint8_t* buf = slot.data();
    const std::size_t destlen = std::min(slot.size(), maxlen);
    ngtcp2_ssize nwrite;
    if (!dgram_out_.empty() || !dgram_urgent_.empty()) {
      // The small datagrams first.
      DatagramQueue& q = dgram_urgent_.empty() ? dgram_out_ : dgram_urgent_;
      int accepted = 0;
      ngtcp2_vec v{const_cast<std::uint8_t*>(q.front().data()), q.front().size()};
      nwrite = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf, destlen, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, dgram_id_++, &v, 1, ts);
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        // The datagram is already in the open packet, so it leaves the queue although nothing is
        // committed yet.
        q.Pop();
        continue;
      }
      if (nwrite == NGTCP2_ERR_INVALID_STATE || nwrite == NGTCP2_ERR_INVALID_ARGUMENT) {
        q.Pop();  // the peer cannot take it; dropped
        ++send_drops_;
        continue;
      }
      if (nwrite < 0) {
        CloseWithLibError(static_cast<int>(nwrite));
        return;
      }
      if (accepted) {
        q.Pop();
      } else if (nwrite == 0 && q.front().size() > MaxDatagramLocked(*this)) {
        q.Pop();  // the path no longer takes it; dropped
        ++send_drops_;
        continue;
      }
      // Otherwise nothing was written because of congestion or pacing: the
      // datagram stays queued until the next write opportunity, unless
      // datagrams have been held back that way for too long already; those
      // go from the head. The wait counts from the first refusal, so a loop
      // that ran late drops nothing the congestion window can take.
      if (nwrite == 0) {
        // The test keeps the unsigned subtraction from wrapping. Only dgram_out_ is thinned;
        // urgent datagrams are not dropped for their age here.
        send_drops_ += dgram_out_.DropOlderThan(ts > kMaxDatagramSojourn ? ts - kMaxDatagramSojourn : 0);
        dgram_out_.Stamp(ts);
        break;
      }
      // The packet may be finished without the datagram if that did not fit behind earlier frames;
      // it is then still queued and offered again in the next round.
      ep_->Commit(ps.path, static_cast<std::size_t>(nwrite));
      continue;
    }

    StreamState* st = nullptr;
    // Takes the first stream with unsent bytes or an unsent FIN, searching from the start each
    // round. sent is the offset of the next byte to offer, end the offset behind the last queued
    // one.
    for (auto& [id, s] : streams_) {
      if (s.blocked || s.write_error) continue;
      if (s.sent < s.end || (s.fin_queued && !s.fin_sent)) {
        st = &s;
        break;
      }
    }
    ngtcp2_vec vec[16];
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    // With no stream to write, -1 lets the library send what else is due and finish a packet left
    // open by WRITE_MORE.
    std::int64_t sid = -1;
    std::uint64_t offered = 0;
    if (st) {
      sid = st->id;
      std::uint64_t off = st->base;
      for (auto& chunk : st->chunks) {
        const std::uint64_t chunk_end = off + chunk.size();
        // Chunks stay until acknowledged, so bytes already sent are skipped. With base 1000,
        // chunks of 500 and 300 and sent 1200, the first gives its last 300 bytes, the second all
        // 300, and offered is 600.
        if (chunk_end > st->sent && nvec < 16) {
          const std::uint64_t skip = st->sent > off ? st->sent - off : 0;
          vec[nvec].base = chunk.data() + skip;
          vec[nvec].len = chunk.size() - skip;
          offered += vec[nvec].len;
          ++nvec;
        }
        off = chunk_end;
      }
      // The FIN goes only with the last byte: in the example 1200 + 600 must equal end. If 16
      // pieces do not reach it, the FIN waits.
      if (st->fin_queued && st->sent + offered == st->end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, destlen, &ndatalen, flags, sid, vec, nvec, ts);
    // Comes before the checks of nwrite because data is also consumed on WRITE_MORE; without this
    // the bytes would be offered twice. -1 means no stream frame was written, while 0 is a real
    // result, as for a FIN alone.
    if (st && ndatalen >= 0) {
      st->sent += static_cast<std::uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->sent == st->end) st->fin_sent = true;
    }
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (st && (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED)) {
        // Flow control refused the stream; the mark makes the next round choose another one.
        st->blocked = true;
        continue;
      }
      if (st && (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        // The error takes the stream out of the search above, which would otherwise find it again.
        if (!st->write_error) st->write_error = errors::WrapText("stream closed for writing", ErrStreamReset);
        Notify();
        continue;
      }
      CloseWithLibError(static_cast<int>(nwrite));
      return;
    }
    if (nwrite == 0) break;
    ep_->Commit(ps.path, static_cast<std::size_t>(nwrite));
  }
  // The handshake flights go out as bursts within the congestion window:
  // paced on the initial RTT guess of 333 ms they would wait tens of
  // milliseconds each. Pacing starts from the measured RTT once the handshake
  // is complete.
  if (ngtcp2_conn_get_handshake_completed(conn_)) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
}

// Largest datagram payload that fits both the path and the peer's limit, or 0 while the peer's
// parameters are unknown or refuse datagrams. With a path of 1200 bytes and an 8-byte destination
// id the overhead is 34, which leaves 1166; a peer limit of 65535 leaves 65530, so the result is
// 1166.
std::size_t MaxDatagramLocked(ConnCore& c) {
  const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(c.conn_);
  if (!p || p->max_datagram_frame_size == 0) return 0;
  // Short header: flags, destination id, packet number (up to 4), AEAD tag;
  // DATAGRAM frame: type and a length of up to 4 bytes.
  const std::size_t overhead = 1 + ngtcp2_conn_get_dcid(c.conn_)->datalen + 4 + 16 + 1 + 4;
  const std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn_);
  // Guarded, like the frame limit below, because an unsigned difference under zero would become a
  // huge limit.
  std::size_t limit = path > overhead ? path - overhead : 0;
  const std::uint64_t frame_limit = p->max_datagram_frame_size > 5 ? p->max_datagram_frame_size - 5 : 0;
  return std::min<std::uint64_t>(limit, frame_limit);
}


}  // namespace tarnvex::quic
