// The strict JSON record reader of the VPN records: signed records, profile
// configurations and channel frames that bring no reader of their own.
#pragma once

#include <string_view>

#include "internal/codec/json.h"
#include "internal/codec/record.h"
#include "internal/errors/errors.h"

namespace tarnvex::vpn {

inline constexpr std::size_t kMaxEnrollmentJSON = 65536;

// Bounds the input to 65536 bytes and runs the JSON pre-check ("invalid or
// oversized enrollment JSON"), decodes one value refusing undeclared members
// (the decoder's error is returned unchanged) and requires that only white
// space follows ("trailing enrollment data"). The destination's content is
// unspecified after a failure.
template <class T>
Result<void> DecodeEnrollment(std::string_view data, T& out) {
  if (data.size() > kMaxEnrollmentJSON || !codec::ValidateJSON(data)) {
    return errors::Fail(errors::New("invalid or oversized enrollment JSON"));
  }
  codec::JSONReader r(data);
  TV_CHECK(codec::ReadJSON(r, out));
  if (!r.AtEnd()) return errors::Fail(errors::New("trailing enrollment data"));
  return {};
}

}  // namespace tarnvex::vpn
