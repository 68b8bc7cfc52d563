/*
 * Runs the line reader and the strict message decoder over real socket pairs, with a fresh pair
 * for each test or table row. Bytes go in at one end and are parsed at the other; where the
 * stopping point matters, one more byte is read to prove it. That byte counts because binary
 * frames may follow the opening line on the same connection.
 */
#include "internal/windowsipc/message.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace tarnvex::windowsipc {
namespace {

// Two connected ends; the writer side is fed from a thread so that large
// inputs do not block on the socket buffer.
struct Pair {
  Conn reader;
  Conn writer;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    reader = Conn(platform::UniqueFd(fds[0]));
    writer = Conn(platform::UniqueFd(fds[1]));
  }
};

char NextByte(Conn& c) {
  char b = 0;
  auto n = c.Read(std::span<char>(&b, 1));
  EXPECT_TRUE(n);
  return b;
}

TEST(MessageLine, BoundIsExactAndNothingBehindTheLineIsConsumed) {
  Pair p;
  // Two quotes and 32766 letters make exactly 32768 bytes, the longest line allowed.
  std::string line = "\"" + std::string(kMaxMessageLine - 2, 'a') + "\"";
  std::thread feed([&] { ASSERT_TRUE(p.writer.Write(line + "\n\x01\x02")); });
  auto got = readMessageLine(p.reader);
  // Joined before the assertions, since a failed ASSERT returns at once and destroying a joinable
  // thread ends the program.
  feed.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, line);
  EXPECT_EQ(NextByte(p.reader), '\x01');
}

TEST(MessageLine, OverlongLineStopsAtTheBound) {
  Pair p;
  std::thread feed([&] { ASSERT_TRUE(p.writer.Write(std::string(kMaxMessageLine + 1, 'a') + "Z\n")); });
  auto got = readMessageLine(p.reader);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "invalid manager JSON");
  EXPECT_EQ(NextByte(p.reader), 'Z');  // the 32770th byte was not read
  feed.join();
}

TEST(MessageLine, EndOfStreamAndDeadlines) {
  Pair p;
  ASSERT_TRUE(writeMessageLine(p.writer, "{}"));
  EXPECT_EQ(*readMessageLine(p.reader), "{}");
  ASSERT_TRUE(p.writer.Write("\n"));
  EXPECT_EQ(*readMessageLine(p.reader), "");

  p.reader.SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  auto late = readMessageLine(p.reader);
  ASSERT_FALSE(late);
  EXPECT_TRUE(errors::Is(late.error(), ErrTimeout()));
  // Without this the expired deadline would still bound the waits of later reads.
  p.reader.SetDeadline(std::nullopt);

  ASSERT_TRUE(p.writer.Write("{\"partial\":"));
  // No line feed ever comes, so the bytes read so far are dropped and the caller sees only EOF.
  p.writer.Close();
  auto eof = readMessageLine(p.reader);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(errors::Is(eof.error(), ErrEOF()));
}

struct Reply {
  std::string status;
  std::int64_t code = 0;
  static codec::FieldList Fields() {
    return {codec::Field<&Reply::status>("status"), codec::Field<&Reply::code>("code")};
  }
};

TEST(WindowsMessage, DecodesExactlyOneStrictValue) {
  struct Case {
    std::string line;
    std::string want;  // "" for success
  };
  // The wanted text shows which stage refused: the pre-check gives "invalid manager JSON", the
  // decoder names the unknown field. Member names differing only in case already fail the
  // pre-check.
  for (const Case& c : std::vector<Case>{
           {"{\"status\":\"ok\",\"code\":7}", ""},
           {"{\"status\":\"ok\",\"extra\":1}", "json: unknown field \"extra\""},
           {"{\"status\":\"a\"} {\"status\":\"b\"}", "invalid manager JSON"},
           {"{\"status\":\"a\",\"Status\":\"b\"}", "invalid manager JSON"},
           {"", "invalid manager JSON"},
           {"{\"status\":", "invalid manager JSON"},
           {"\"\xff\"", "invalid manager JSON"},
       }) {
    Pair p;
    ASSERT_TRUE(p.writer.Write(c.line + "\n"));
    Reply r;
    auto got = windowsMessage(p.reader, r);
    EXPECT_EQ(got ? "" : got.error().Message(), c.want) << c.line;
    if (got) {
      EXPECT_EQ(r.status, "ok");
      EXPECT_EQ(r.code, 7);
    }
  }
}

TEST(WindowsMessage, OpeningLineLeavesTheFramesBehindIt) {
  Pair p;
  static constexpr char kStream[] = "{\"status\":\"ok\",\"code\":7}\n\x00\x00\x05";
  // The explicit size keeps the zero bytes inside the stream and drops only the array's
  // terminating one.
  ASSERT_TRUE(p.writer.Write(std::string_view(kStream, sizeof kStream - 1)));
  Reply r;
  ASSERT_TRUE(windowsMessage(p.reader, r));
  EXPECT_EQ(NextByte(p.reader), '\0');
}

}  // namespace
}  // namespace tarnvex::windowsipc
