// The invitation channel: one short QUIC connection between a client that
// holds no configuration yet (or a network client pulling its policy and
// resources) and the server that invited it, carrying one call and one
// answer as newline-terminated JSON frames:
//
//   client -> server  {"start": "<session profile>"}
//   server -> client  hello: the server's bundle, a fresh challenge and the
//                     server's proof over the channel binding
//   client -> server  call: what is asked, the request (or only the client's
//                     bundle) and the client's proof over the binding with
//                     this call
//   server -> client  InvitationResult
//   client -> server  {"received": true}
//
// Both proofs cover a key exported from the TLS session, so a call cannot be
// replayed on another connection.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/codec/record.h"
#include "internal/errors/errors.h"
#include "internal/identity/bundle.h"
#include "internal/identity/proof.h"
#include "internal/node/node.h"
#include "internal/protocol/stream.h"
#include "internal/quic/transport.h"
#include "internal/profile/decode.h"
#include "internal/enrollment/enrollment_request.h"
#include "internal/enrollment/invitation_code.h"
#include "internal/enrollment/invitation_service.h"
#include "internal/profile/runtime_config.h"

namespace tarnvex::vpn {

inline constexpr std::string_view kInvitationExporterLabel = "solvenor invitation channel v1";
inline constexpr std::string_view kChannelServerDomain =
    "solvenor/vpn/invitation-channel-server/v1";
inline constexpr std::string_view kChannelClientDomain =
    "solvenor/vpn/invitation-channel-client/v1";
inline constexpr std::chrono::seconds kInvitationExchangeLimit{10};
inline constexpr int kInvitationSlots = 16;
inline constexpr std::size_t kMaxInvitationFrame = 65536;
// Operations of a call; a claim has none.
inline constexpr std::string_view kOperationPolicy = "policy";
inline constexpr std::string_view kOperationResources = "resources";

// Application close codes and reasons of a channel connection.
inline constexpr std::uint64_t kChannelCloseDone = 0;
inline constexpr std::uint64_t kChannelCloseBusy = 1;
inline constexpr std::string_view kServerDoneReason = "enrollment finished";
inline constexpr std::string_view kBusyReason = "busy";
inline constexpr std::string_view kClientDoneReason = "finished";
inline constexpr std::string_view kClientCanceledReason = "control canceled";

struct InvitationStart {
  std::string start;
  static codec::FieldList Fields() { return {codec::Field<&InvitationStart::start>("start")}; }
};

struct InvitationHello {
  identity::Bundle server;
  std::string challenge;
  identity::ProofSet proof;
  static codec::FieldList Fields() {
    return {codec::Field<&InvitationHello::server>("server"),
            codec::Field<&InvitationHello::challenge>("challenge"),
            codec::Field<&InvitationHello::proof>("proof")};
  }
};

struct InvitationCall {
  std::string id;
  std::string operation;
  std::string network_id;
  std::string token;
  EnrollmentRequest request;
  identity::ProofSet proof;
  static codec::FieldList Fields() {
    return {codec::Field<&InvitationCall::id>("id"),
            codec::Field<&InvitationCall::operation>("operation").OmitEmpty(),
            codec::Field<&InvitationCall::network_id>("network_id").OmitEmpty(),
            codec::Field<&InvitationCall::token>("token").OmitEmpty(),
            codec::Field<&InvitationCall::request>("request"),
            codec::Field<&InvitationCall::proof>("proof")};
  }
};

struct InvitationAck {
  bool received = false;
  static codec::FieldList Fields() { return {codec::Field<&InvitationAck::received>("received")}; }
};

// "enrollment frame too large": a frame's JSON over 65536 bytes.
Result<void> writeInvitationFrameJSON(protocol::Stream& w, std::string_view json);
template <class T>
Result<void> writeInvitationFrame(protocol::Stream& w, const T& value) {
  const std::string json = TV_TRY(codec::EncodeJSON(value));
  return writeInvitationFrameJSON(w, json);
}

// Reads frames through one buffer of 65537 bytes: a line that does not end
// within it fails ("invitation frame exceeds buffer"), a stream that ends
// before a line feed fails with the end of stream.
class InvitationFrameReader {
 public:
  explicit InvitationFrameReader(protocol::Stream& s) : s_(s) {}
  // The next line without its line feed.
  Result<std::string> ReadLine();
  template <class T>
  Result<void> Read(T& out) {
    const std::string line = TV_TRY(ReadLine());
    return DecodeEnrollment(line, out);
  }

 private:
  protocol::Stream& s_;
  std::string buf_;
};
template <class T>
Result<void> readInvitationFrame(InvitationFrameReader& r, T& out) {
  return r.Read(out);
}

// The JSON the channel's proofs sign: profile, the hello's server
// fingerprint and challenge, the exported bytes and, for the client's proof,
// the call with its proof emptied.
Result<std::string> channelBinding(std::span<const std::uint8_t> exported,
                                   const InvitationCall* call, const InvitationHello& hello);

// One exchange, client side, with the server that `endpoint` describes (its
// address, server fingerprint and certificate), signed by `local`. The
// result, when one arrived, is also stored in `*result_out`.
Result<InvitationResult> exchangeInvitation(const quic::Context& ctx, const Invitation& endpoint,
                                            const node::Local& local, InvitationCall call,
                                            InvitationResult* result_out = nullptr);

// Claims `invitation` with `request`, signed by the client identity of
// `state_dir`. An approved result carries an offer verified against the
// invitation's server; a denial maps the renewal codes to their errors. The
// result is also stored in `*result_out` whenever one arrived.
Result<InvitationResult> JoinInvitation(const quic::Context& ctx, const std::string& state_dir,
                                        std::string_view backend, const Invitation& invitation,
                                        const EnrollmentRequest& request,
                                        InvitationResult* result_out = nullptr);

// The endpoint of a policy or resources pull: the profile's policy endpoint,
// pinned to the server's bundle and certificate.
Invitation pullEndpoint(const RuntimeConfig& config, const identity::Bundle& server);
// A pull call for the profile's network: only the client's bundle stands in
// the request.
InvitationCall pullCall(std::string_view operation, const NetworkAccess& access,
                        const identity::Bundle& local);

}  // namespace tarnvex::vpn
