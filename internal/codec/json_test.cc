/*
 * Pins the JSON layer's outward behaviour: which inputs the pre-check accepts, the exact message
 * for those it refuses, and the bytes the writer produces. Two small builders generate inputs
 * sized around the nesting and member limits for the table test. The other tests drive the writer
 * directly, and then through a value tree that is encoded, parsed back and compared. Messages are
 * compared as whole strings, so a reworded error fails here even when the verdict is unchanged.
 */
#include "internal/codec/json.h"

#include <gtest/gtest.h>

namespace tarnvex::codec {
namespace {

// The limit of 16 counts the arrays around a value. In Nest(17) the innermost empty array has 16
// around it and passes; Nest(17, "1") puts a number inside 17 and fails.
std::string Nest(int n, std::string_view inner = "") {
  return std::string(n, '[') + std::string(inner) + std::string(n, ']');
}

// `extra` is pasted before the closing brace, so it must bring its own comma. Members(2) gives
// {"m0":0,"m1":1}. With 128 members and an added M1 the table expects the duplicate error, so that
// check must come before the member limit.
std::string Members(int n, std::string_view extra = "") {
  std::string s = "{";
  for (int i = 0; i < n; ++i)
    s += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":" + std::to_string(i);
  return s + std::string(extra) + "}";
}

TEST(ValidateJSON, Table) {
  struct Case {
    std::string in;
    std::string err;  // "" = accepted
  } cases[] = {
      {"{}", ""},
      {" [1, \"a\", true, null, {\"x\": -0.5e+3}] \n\t ", ""},
      {"1e999", ""},
      {"\"\\ud800\"", ""},
      {Nest(17), ""},
      {Nest(18), "JSON nesting exceeds limit"},
      {Nest(17, "1"), "JSON nesting exceeds limit"},
      {Members(128), ""},
      {Members(129), "JSON object exceeds member limit"},
      {Members(128, ",\"M1\":0"), "duplicate JSON member"},
      {"{\"Name\":1,\"nAME\":2}", "duplicate JSON member"},
      {"{\"\\u212a\":1,\"k\":2}", "duplicate JSON member"},
      {"{\"a\":1,\"b\":{\"a\":2}}", ""},
      {"1 2", "JSON must contain exactly one value"},
      {"{} x", "JSON must contain exactly one value"},
      {"\"\xff\"", "JSON must be valid UTF-8"},
      {"\"\xed\xa0\x80\"", "JSON must be valid UTF-8"},
      {"", "EOF"},
      {"   ", "EOF"},
      {"[1 2]", "invalid character '2' after array element"},
      {std::string("[1\0]", 4), "invalid character '\\x00' after array element"},
      {std::string("{\"a\"\0:1}", 9), "invalid character '\\x00' after object key"},
      {"[1,]", "invalid JSON delimiter"},
      {"]", "invalid JSON delimiter"},
      {"{\"a\":}", "invalid JSON delimiter"},
      {"[1}", "invalid JSON array"},
      {"[1", "invalid JSON array"},
      {"{\"a\":1]", "invalid JSON object"},
      {"{\"a\":1", "invalid JSON object"},
      {"{1:2}", "invalid JSON member"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"01", "JSON must contain exactly one value"},
      {"[01]", "invalid character '1' after array element"},
      {"1.", "unexpected EOF"},
      {"[1.x]", "invalid character 'x' after decimal point in numeric literal"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {"tru", "unexpected EOF"},
      {"nul!", "invalid character '!' in literal null (expecting 'l')"},
      {"\"a\\x\"", "invalid character 'x' in string escape code"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"abc", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto r = ValidateJSON(c.in);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.in << ": " << r.error().Message();
    } else {
      // ASSERT ends the test here because error() on the next line needs a failed result.
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.err) << c.in;
    }
  }
}

TEST(JSONWriter, Escaping) {
  std::string s =
      "<a "
      "href=\"x\">&</"
      "a>\xe2\x80\xa8\xe2\x80\xa9\x01\x1f\x7f\b\f\n\r\t\\\xff\xc3\xa9\xed\xa0\x80\xef\xbf\xbd";
  JSONWriter w;
  w.String(s);
  EXPECT_EQ(
      *std::move(w).Finish(),
      "\"\\u003ca "
      "href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\\u2028\\u2029\\u0001\\u001f\x7f\\b\\f\\n\\r\\t"
      "\\\\\\ufffd\xc3\xa9\\ufffd\\ufffd\\ufffd\xef\xbf\xbd\"");
  JSONWriter plain({.escape_html = false});
  plain.String("<&>\xe2\x80\xa8");
  EXPECT_EQ(*std::move(plain).Finish(), "\"<&>\\u2028\"");
}

TEST(JSONValue, SortedIndentedAndParsed) {
  JSONValue v;
  v["zeta"] = 1;
  v["alpha"] = JSONValue::Array{true, nullptr, "x"};
  v["mid"] = JSONValue::Object{};
  v["B"] = std::int64_t{-5};
  // B comes first because keys sort by byte, and 0x42 is below 0x61.
  EXPECT_EQ(*v.Encode(), R"({"B":-5,"alpha":[true,null,"x"],"mid":{},"zeta":1})");
  EXPECT_EQ(*v.Encode({.indent = "  "}),
            "{\n  \"B\": -5,\n  \"alpha\": [\n    true,\n    null,\n    \"x\"\n  ],\n  \"mid\": "
            "{},\n  \"zeta\": 1\n}");
  auto parsed = JSONValue::Parse(" {\"zeta\":1,\"alpha\":[true,null,\"x\"],\"mid\":{},\"B\":-5} ");
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(*parsed, v);
  EXPECT_EQ(JSONValue::Parse("{} {}").error().Message(),
            "invalid character '{' after top-level value");
  // The pair d83d de00 joins to U+1F600; the lone dc00 becomes U+FFFD.
  EXPECT_EQ(*JSONValue::Parse("\"\\ud83d\\ude00 \\udc00\"")->AsString(),
            "\xf0\x9f\x98\x80 \xef\xbf\xbd");
}

}  // namespace
}  // namespace tarnvex::codec
