/*
 * Derives short kernel interface names from long adapter names and checks long names. The two
 * functions are independent: KernelName accepts any bytes and does not validate them.
 */
#include "internal/netif/name.h"

#include <openssl/evp.h>

#include <array>

namespace tarnvex::netif {

std::string KernelName(std::string_view long_name) {
  std::string out;
  for (char c : long_name) {
    // Counts characters kept, not characters read, so "a-b-c" gives "abc-".
    if (out.size() == 4) break;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  if (out.empty()) out = "tv";
  out.push_back('-');

  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_len = 0;
  EVP_Digest(long_name.data(), long_name.size(), digest.data(), &digest_len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  // Fills the name to 15 bytes. After "solv-" ten places remain, which takes five digest bytes;
  // after "x-" there are thirteen, so the seventh byte gives only its high digit.
  for (unsigned int i = 0; out.size() < kMaxKernelNameLen && i < digest_len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    if (out.size() < kMaxKernelNameLen) out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

Result<void> ValidateLongName(std::string_view long_name) {
  bool ok = !long_name.empty() && long_name.size() <= kMaxLongNameLen && long_name != "." && long_name != "..";
  for (char c : long_name) {
    if (c <= ' ' || c > '~' || c == '/' || c == ':') ok = false;
  }
  if (!ok) return errors::Fail(errors::Errorf("invalid interface name {}", errors::Quote(long_name)));
  return {};
}

}  // namespace tarnvex::netif
