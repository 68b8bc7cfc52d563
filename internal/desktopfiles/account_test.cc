/*
 * Tests account creation and login with the real Argon2id derivation, so each accepted password
 * costs a full run. One table drives newAccount around its limits and another drives verify, after
 * which altered copies of a good account show what valid refuses. The last test recomputes a
 * stored hash with the command-line argon2 program.
 */
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <string>

#include "internal/codec/encoding.h"
#include "internal/desktopfiles/records.h"

namespace tarnvex::vpndesktop {
namespace {

// Pasted between single quotes into a shell command below, so it must not contain a single quote.
const std::string kPassword = "correct horse battery";

std::vector<std::uint8_t> RawBase64Decode(std::string text) {
  text.append((4 - text.size() % 4) % 4, '=');
  return codec::Base64Decode(text).value();
}

TEST(Account, CreationRules) {
  struct Case {
    std::string username, password, error;
  } cases[] = {
      {"alice", kPassword, ""},
      {"  alice\t", kPassword, ""},
      {" \u3000 ", kPassword, "请输入 1–64 字符的本地用户名"},
      {std::string(64, 'a'), kPassword, ""},
      {std::string(65, 'a'), kPassword, "请输入 1–64 字符的本地用户名"},
      {"al\rice", kPassword, "请输入 1–64 字符的本地用户名"},
      {std::string("al\0ice", 6), kPassword, "请输入 1–64 字符的本地用户名"},
      {"alice", "12345678901", "密码需至少 12 字符，最多 1024 字节"},
      {"alice", "一二三四五六七八九十甲乙", ""},  // 12 characters, 36 bytes
      {"alice", std::string(1024, 'x'), ""},
      {"alice", std::string(1025, 'x'), "密码需至少 12 字符，最多 1024 字节"},
      {"alice", "123456789012\xff", "密码需至少 12 字符，最多 1024 字节"},
  };
  // An empty error marks a case that must be accepted. The password ending in \xff has twelve good
  // characters before the bad byte, so its length cannot be what refuses it.
  for (const auto& c : cases) {
    auto a = newAccount(c.username, c.password);
    if (c.error.empty()) {
      ASSERT_TRUE(a) << c.username << ": " << a.error().Message();
      EXPECT_TRUE(a->valid());
      EXPECT_EQ(a->version, 1);
      EXPECT_EQ(a->salt.size(), 22u);
      EXPECT_EQ(a->hash.size(), 43u);
    } else {
      ASSERT_FALSE(a) << c.username;
      EXPECT_EQ(a.error().Message(), c.error);
    }
  }
  // The table shows only that the padded name is accepted; this shows what is stored.
  EXPECT_EQ(newAccount("  alice\t", kPassword)->username, "alice");
}

TEST(Account, VerifyComparesTheNameExactlyAndTheKey) {
  auto a = newAccount("  Alice ", kPassword).value();
  struct Case {
    std::string username, password;
    bool ok;
  } cases[] = {
      {"Alice", kPassword, true},
      {"  Alice ", kPassword, false},  // the stored name is trimmed; the login is not
      {"alice", kPassword, false},
      {"Alice", kPassword + "x", false},
      {"Alice", std::string(1025, 'x'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(a.verify(c.username, c.password), c.ok) << "[" << c.username << "]";

  Account padded = a;
  // Two signs are the correct padding for 22 characters, so the salt is refused for its form and
  // not for its content.
  padded.salt += "==";
  EXPECT_FALSE(padded.valid());
  Account short_hash = a;
  // Two characters fewer leave 41, a remainder of 1 modulo 4, which no base64 text can have.
  short_hash.hash.pop_back();
  short_hash.hash.pop_back();
  EXPECT_FALSE(short_hash.valid());
  EXPECT_FALSE(short_hash.verify("Alice", kPassword));
  Account v2 = a;
  v2.version = 2;
  EXPECT_FALSE(v2.valid());
}

// The stored key is what an independent Argon2id program derives from the
// stored salt with the same parameters.
TEST(Account, StoredHashMatchesTheArgon2Program) {
  if (access("/usr/bin/argon2", X_OK) != 0) GTEST_SKIP() << "the argon2 program is not installed";
  Account a;
  std::vector<std::uint8_t> salt;
  // The program takes the salt as an argument: no NUL byte in it, and no
  // line feed that the shell's substitution could drop.
  auto unfit = [](std::uint8_t b) { return b == 0 || b == '\n'; };
  // newAccount takes no salt, so a fitting one is found by making new accounts. With 16 random
  // bytes and two unfit values, about 88 percent of tries succeed.
  do {
    a = newAccount("alice", kPassword).value();
    salt = RawBase64Decode(a.salt);
  } while (std::any_of(salt.begin(), salt.end(), unfit));

  // printf '%s' sends the password without a line feed, which would otherwise be hashed with it.
  std::string cmd = "printf '%s' '" + kPassword + "' | /usr/bin/argon2 \"$(printf '";
  // Octal escapes keep raw salt bytes out of the command text: byte 65 becomes \101.
  for (std::uint8_t b : salt) cmd += fmt::format("\\{:03o}", b);
  // These options must match the kArgon constants: 3 passes, 65536 KiB, 2 lanes and a 32-byte key.
  // -r prints just the hex digits.
  cmd += "')\" -id -t 3 -k 65536 -p 2 -l 32 -r";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[128] = {};
  // The 64 hex digits fit in buf; no output leaves an empty string, which fails the comparison.
  std::string out = fgets(buf, sizeof buf, p) ? buf : "";
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  EXPECT_EQ(out, codec::HexEncode(RawBase64Decode(a.hash)));
}

}  // namespace
}  // namespace tarnvex::vpndesktop
