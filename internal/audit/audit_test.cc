/*
 * Exercises the audit log by appending events through Writer handles, then reading or altering the
 * files on disk and comparing the exact error text of the next Record. Record checks the stored
 * chain before it appends, so one more append serves as the probe for damage. Damage done before a
 * writer opens a fresh path is met by a logger with nothing verified yet; damage done after an
 * append tests what that logger remembers. Rotated logs are copied to new folders for tampering,
 * and child processes stand in for competing writers and for a write that fails midway.
 */
#include "internal/audit/audit.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/codec/encoding.h"
#include "internal/keystore/keystore.h"
#include "internal/platform/testing.h"

namespace tarnvex::audit {
namespace {

namespace fs = std::filesystem;

// Keeps seeds in process memory under the SecretStore contract. Put and Get are const in the
// interface, so the map is mutable. It is also public, which lets tests plant a malformed seed or
// inspect a generated one.
class MemoryStore : public SecretStore {
 public:
  Result<std::optional<std::vector<std::uint8_t>>> Get(std::string_view ref) const override {
    auto it = items_.find(std::string(ref));
    // An absent reference is a success holding an empty optional, not an error. That is how
    // opening a writer can tell "generate a seed" from "the store failed".
    if (it == items_.end()) return std::optional<std::vector<std::uint8_t>>();
    return std::optional<std::vector<std::uint8_t>>(it->second);
  }
  Result<void> Put(std::string_view ref, std::span<const std::uint8_t> value) const override {
    // emplace leaves an existing value alone and reports false in second, so a stored seed can't
    // be replaced by a later Put.
    if (!items_.emplace(std::string(ref), std::vector<std::uint8_t>(value.begin(), value.end())).second) {
      return errors::Fail(errors::New("secret already exists"));
    }
    return {};
  }
  mutable std::map<std::string, std::vector<std::uint8_t>> items_;
};

// Builds an event that passes validation, so a test that edits one field knows which rule rejected
// it. The index goes into both SessionID and Bytes, making entries distinguishable.
Event Sample(int i = 0) {
  Event e;
  e.Type = "vpn-session";
  e.SessionID = fmt::format("session-{}", i);
  e.ActorSubject = "user@example";
  e.ActorInstance = "instance-1";
  e.AgentSubject = "tarnvex";
  e.AgentInstance = "engine-1";
  e.Result = "started";
  e.Bytes = i;
  return e;
}

// Drops the newlines, and a last line without one looks the same as a complete line. Tests of a
// cut-off append therefore work on the raw bytes instead.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(f, line);) out.push_back(line);
  return out;
}

// Ends each line with a newline, so Lines followed by WriteLines reproduces a complete log byte
// for byte and the edit in between is the sole difference.
void WriteLines(const std::string& path, const std::vector<std::string>& lines) {
  std::ofstream f(path, std::ios::trunc);
  for (const auto& l : lines) f << l << '\n';
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class AuditTest : public ::testing::Test {
 protected:
  std::string Dir(std::string_view name) {
    const std::string d = root_.Path() + "/" + std::string(name);
    fs::create_directories(d);
    return d;
  }
  // For opens that should succeed, since the result is dereferenced afterwards. Tests that expect
  // a refusal call OpenWriterWithStore themselves and read the error.
  Writer Open(const std::string& path, std::string_view ref = "audit-key") {
    auto w = OpenWriterWithStore(path, &store_, ref);
    EXPECT_TRUE(w) << w.error().Message();
    return *w;
  }
  // Maps success to an empty string, so one string comparison covers both outcomes and a failed
  // check prints the actual message.
  std::string RecordError(const Writer& w, const Event& e = Sample()) {
    auto r = w.Record(e);
    return r ? "" : r.error().Message();
  }

  platform::testing::TestRoot root_;
  MemoryStore store_;
};

TEST_F(AuditTest, SigningSeedLivesInTheKeyStore) {
  const std::string keys = Dir("keys");
  ::chmod(keys.c_str(), 0700);
  keystore::FileStore store(keys);
  const std::string p = root_.Path() + "/state/audit.jsonl";
  {
    auto w = OpenWriter(p, &store, "audit-signing");
    ASSERT_TRUE(w) << w.error().Message();
    ASSERT_EQ(RecordError(*w), "");
  }
  auto seed = store.Get("audit-signing");
  ASSERT_TRUE(seed) << seed.error().Message();
  EXPECT_EQ(seed->size(), 32u);
  // A later writer finds the stored seed and continues the same chain.
  auto again = OpenWriter(p, &store, "audit-signing");
  ASSERT_TRUE(again) << again.error().Message();
  ASSERT_EQ(RecordError(*again), "");
  const auto lines = Lines(p);
  ASSERT_EQ(lines.size(), 2u);
  Entry second;
  ASSERT_TRUE(codec::DecodeJSON(lines[1], second));
  EXPECT_EQ(second.Sequence, 2u);
  // A null key store must give the same message through either entry point.
  EXPECT_EQ(OpenWriter(p, nullptr, "audit-signing").error().Message(),
            OpenWriterWithStore(p, nullptr, "audit-signing").error().Message());
}

TEST_F(AuditTest, FirstRecordCreatesTheLogAndItsLock) {
  // Neither state nor new exists yet, so the log's parent folders have to be created along the
  // way.
  const std::string p = root_.Path() + "/state/new/audit.jsonl";
  Writer w = Open(p);
  ASSERT_EQ(RecordError(w), "");
  ASSERT_TRUE(fs::exists(p + ".lock"));
  const auto lines = Lines(p);
  ASSERT_EQ(lines.size(), 1u);
  Entry e;
  ASSERT_TRUE(codec::DecodeJSON(lines[0], e));
  EXPECT_EQ(e.Sequence, 1u);
  // The first entry has no predecessor, so its link is 64 zero digits, the hex length of a 32-byte
  // SHA-256 digest.
  EXPECT_EQ(e.PreviousHash, std::string(64, '0'));
  // Lengths of unpadded base64: a 32-byte key is 256 bits, which needs 43 characters of 6 bits,
  // and a 64-byte signature is 512 bits, which needs 86.
  EXPECT_EQ(e.PublicKey.size(), 43u);
  EXPECT_EQ(e.Signature.size(), 86u);
  EXPECT_TRUE(e.Time.ends_with("Z"));
  EXPECT_TRUE(lines[0].starts_with(R"({"version":1,"sequence":1,"time":")")) << lines[0];
  EXPECT_EQ(lines[0].find("reason_code"), std::string::npos);  // empty values are left out
  EXPECT_NE(lines[0].find(R"("public_key":")"), std::string::npos);
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::others_all, fs::perms::none);
  ASSERT_EQ(RecordError(w, Sample(1)), "");
  EXPECT_EQ(Lines(p).size(), 2u);
}

TEST_F(AuditTest, EventValidation) {
  const std::string p = Dir("v") + "/audit.jsonl";
  Writer w = Open(p);
  struct Case {
    std::function<void(Event&)> edit;
    std::string want;
  } cases[] = {
      {[](Event& e) { e.ReasonCode = std::string(129, 'r'); }, "invalid audit metadata"},
      {[](Event& e) { e.Resource = "a\nb"; }, "invalid audit metadata"},
      {[](Event& e) { e.ActorSubject = "a\rb"; }, "invalid audit metadata"},
      {[](Event& e) { e.AgentInstance.clear(); }, "incomplete audit identity metadata"},
      {[](Event& e) { e.Bytes = -1; }, "incomplete audit identity metadata"},
      {[](Event& e) { e.Type = "vpn-sessions"; }, "invalid audit event type"},
      {[](Event& e) { e.Result = "cancelled"; }, "invalid audit result"},
  };
  // Each case breaks one rule of a valid event. The oversized one has 129 bytes, one more than
  // kMaxFieldBytes.
  for (auto& c : cases) {
    Event e = Sample();
    c.edit(e);
    EXPECT_EQ(RecordError(w, e), c.want);
  }
  EXPECT_FALSE(fs::exists(p));  // nothing was written
  // 128 bytes with characters that JSON escapes are fine, and verify again.
  Event e = Sample();
  e.ReasonCode = std::string(128, '<');
  // The control byte \x01 is accepted although \n and \r were refused above: the rule is about
  // line breaks, not about control characters in general.
  e.Action = "quote \" and \\ and \x01";
  ASSERT_EQ(RecordError(w, e), "");
  Writer fresh = Open(p);  // the same writer: same path and key
  EXPECT_EQ(fresh.Get(), w.Get());
  ASSERT_EQ(RecordError(w), "");
  // Another key: the stored entries name the first one.
  Writer other = Open(p, "other-key");
  EXPECT_NE(other.Get(), w.Get());
  // The new key's logger starts verifying at the first stored entry, whose public key isn't its
  // own, so the failure is reported at sequence 1.
  EXPECT_EQ(RecordError(other), "audit chain mismatch at sequence 1");
}

TEST_F(AuditTest, OpenNeedsPathStoreAndValidSeed) {
  EXPECT_EQ(OpenWriterWithStore("", &store_, "k").error().Message(),
            "audit path, key store, and reference are required");
  EXPECT_EQ(OpenWriterWithStore("/x", nullptr, "k").error().Message(),
            "audit path, key store, and reference are required");
  // Three bytes can't be an Ed25519 seed, which has 32. The stored item is reported as invalid
  // rather than replaced by a new one.
  store_.items_["short"] = {1, 2, 3};
  EXPECT_EQ(OpenWriterWithStore("/x", &store_, "short").error().Message(), "audit key store item is invalid");
  // Opening alone generates and stores the seed; no Record is needed.
  ASSERT_TRUE(OpenWriterWithStore(root_.Path() + "/a.jsonl", &store_, "fresh"));
  EXPECT_EQ(store_.items_["fresh"].size(), 32u);
}

// A log of several rotated segments, built once and copied for each case.
class TamperTest : public AuditTest {
 protected:
  // Runs before each test. Eleven entries at three per segment leave 1-3, 4-6 and 7-9 in segments
  // 1 to 3 and 10-11 in the live file; the sequence numbers expected by the tests below follow
  // from this layout.
  void SetUp() override {
    base_ = Dir("pristine");
    Writer w = Open(base_ + "/audit.jsonl");
    // Three entries fit in 1800 bytes and a fourth doesn't, so an entry averages between 450 and
    // 600 bytes. Adding fields to Entry or to Sample can shift the split and with it the expected
    // sequences.
    w.SetSegmentLimitForTesting(1800);  // three entries per segment
    for (int i = 1; i <= 11; ++i) {
      ASSERT_EQ(RecordError(w, Sample(i)), "") << i;
      // Rotation happens when the next entry no longer fits, so after entry 6 the head still names
      // just segment 1. Put back later, it is genuinely signed but leaves segments 2 and 3
      // unaccounted for.
      if (i == 6) old_head_ = Slurp(headPath(base_ + "/audit.jsonl"));
    }
    ASSERT_TRUE(fs::exists(archivePath(base_ + "/audit.jsonl", 3)));
  }
  // A copy of the pristine log in a new folder; returns its live path.
  std::string Copy(std::string_view name) {
    // Loggers are shared by path and key, so a new folder gives a logger with no verified prefix
    // and the default size limit.
    const std::string d = root_.Path() + "/" + std::string(name);
    fs::copy(base_, d, fs::copy_options::recursive);
    return d + "/audit.jsonl";
  }
  std::string base_;
  std::string old_head_;
};

TEST_F(TamperTest, UntouchedLogVerifiesAndChainContinues) {
  const std::string p = Copy("untouched");
  Writer w = Open(p);
  ASSERT_EQ(RecordError(w), "");
  const auto live = Lines(p);
  Entry last;
  ASSERT_TRUE(codec::DecodeJSON(live.back(), last));
  EXPECT_EQ(last.Sequence, 12u);
}

// Each case damages its own copy before the writer opens it, then expects the specific check that
// catches it.
TEST_F(TamperTest, EveryChangeIsDetected) {
  const std::string seg1 = "audit.jsonl.segment-00000000000000000001";
  const std::string seg2 = "audit.jsonl.segment-00000000000000000002";
  struct Case {
    std::string name;
    std::function<void(const std::string& live)> tamper;
    std::string want;
  } cases[] = {
      {"flip a byte of the time",
       [&](const std::string& live) {
         auto dir = fs::path(live).parent_path().string();
         auto lines = Lines(dir + "/" + seg2);
         // The quoted key and colon take 8 characters, so +10 lands on the third character of the
         // value, a digit of the year. Swapping digits keeps the JSON valid, leaving the hash of
         // entry 5 as what fails.
         auto pos = lines[1].find("\"time\":\"") + 10;
         lines[1][pos] = lines[1][pos] == '1' ? '2' : '1';
         WriteLines(dir + "/" + seg2, lines);
       },
       "audit hash mismatch at sequence 5"},
      {"change a result and its hash",
       [&](const std::string& live) {
         auto lines = Lines(live);
         Entry e;
         ASSERT_TRUE(codec::DecodeJSON(lines[0], e));
         e.Result = "denied";
         // With the hash recomputed the entry is consistent in itself, so only the signature,
         // which needs the seed, can expose the change.
         e.Hash = codec::HexEncode(*entryHash(e));
         lines[0] = *codec::EncodeJSON(e);
         WriteLines(live, lines);
       },
       "audit signature mismatch at sequence 10"},
      {"flip a byte of a signature",
       [&](const std::string& live) {
         auto lines = Lines(live);
         auto pos = lines[0].find("\"signature\":\"") + 20;
         // Changes the eighth signature character to another base64 letter, so it still decodes.
         // The last character would be a poor choice, since some of its bits carry no data.
         lines[0][pos] = lines[0][pos] == 'A' ? 'B' : 'A';
         WriteLines(live, lines);
       },
       "audit signature mismatch at sequence 10"},
      {"delete an entry",
       [&](const std::string& live) {
         auto dir = fs::path(live).parent_path().string();
         auto lines = Lines(dir + "/" + seg1);
         // Index 1 holds sequence 2, so entry 3 turns up where 2 is expected.
         lines.erase(lines.begin() + 1);
         WriteLines(dir + "/" + seg1, lines);
       },
       "audit chain mismatch at sequence 2"},
      {"reorder two entries",
       [&](const std::string& live) {
         auto lines = Lines(live);
         ASSERT_GE(lines.size(), 2u);
         std::swap(lines[0], lines[1]);
         WriteLines(live, lines);
       },
       "audit chain mismatch at sequence 10"},
      {"truncate the last entry",
       [&](const std::string& live) {
         std::string text = Slurp(live);
         // Cuts into the last line and removes its newline, as an append that stopped midway
         // would.
         fs::resize_file(live, text.size() - 20);
       },
       "incomplete audit append"},
      {"drop the last entry of a segment",
       [&](const std::string& live) {
         auto dir = fs::path(live).parent_path().string();
         auto lines = Lines(dir + "/" + seg2);
         // Segment 2 then ends at 5 and the walk meets entry 7 of segment 3 where 6 is due.
         lines.pop_back();
         WriteLines(dir + "/" + seg2, lines);
       },
       "audit chain mismatch at sequence 6"},
      {"swap two segments",
       [&](const std::string& live) {
         auto dir = fs::path(live).parent_path().string();
         fs::rename(dir + "/" + seg1, dir + "/tmp");
         fs::rename(dir + "/" + seg2, dir + "/" + seg1);
         fs::rename(dir + "/tmp", dir + "/" + seg2);
       },
       "audit chain mismatch at sequence 1"},
      {"replay an older head", [&](const std::string& live) { std::ofstream(headPath(live)) << old_head_; },
       "unexpected audit archive"},
      {"remove a segment",
       [&](const std::string& live) { fs::remove(fs::path(live).parent_path() / seg1); },
       "missing audit archive"},
      {"stray segment name",
       [&](const std::string& live) { std::ofstream(live + ".segment-1") << ""; }, "unexpected audit archive"},
      {"unsigned head",
       [&](const std::string& live) {
         std::string h = Slurp(headPath(live));
         // Cuts the head before its signature and closes the object again, so it parses and fails
         // on the signature rather than on syntax.
         h = h.substr(0, h.find(",\"signature\"")) + "}";
         std::ofstream(headPath(live), std::ios::trunc) << h;
       },
       "invalid audit rotation signature or boundary"},
      {"garbage after the head",
       [&](const std::string& live) { std::ofstream(headPath(live), std::ios::app) << " {}"; },
       "trailing audit rotation data"},
      {"a line that is not an entry",
       [&](const std::string& live) { std::ofstream(live, std::ios::app) << "{\"version\":1,\"x\":2}\n"; },
       "decode audit sequence 12: json: unknown field \"x\""},
  };
  int n = 0;
  for (auto& c : cases) {
    const std::string live = Copy(fmt::format("case{}", n++));
    c.tamper(live);
    Writer w = Open(live);
    // Damage must be refused without touching the log. A missing live file counts as size 0, so a
    // case may also remove it.
    const auto size_before = fs::exists(live) ? fs::file_size(live) : 0;
    EXPECT_EQ(RecordError(w), c.want) << c.name;
    EXPECT_EQ(fs::exists(live) ? fs::file_size(live) : 0, size_before) << c.name << ": nothing appended";
  }
}

TEST_F(TamperTest, CachedPrefixCatchesRemovalAndRollback) {
  const std::string p = Copy("cached");
  Writer w = Open(p);
  ASSERT_EQ(RecordError(w), "");
  auto lines = Lines(p);
  // Remove whole lines at the end: the chain alone would still hold.
  lines.pop_back();
  WriteLines(p, lines);
  EXPECT_EQ(RecordError(w), "audit chain moved behind its verified boundary");
  lines.pop_back();
  WriteLines(p, lines);
  EXPECT_EQ(RecordError(w), "verified audit prefix was truncated");
  // The live file gone while this logger had verified it.
  const std::string q = Copy("cached2");
  Writer w2 = Open(q);
  ASSERT_EQ(RecordError(w2), "");
  fs::remove(q);
  EXPECT_EQ(RecordError(w2), "verified audit prefix is missing");
}

// Logs that take several reads: lines cross the read buffer's edges, and a
// change far into a verified prefix is still caught.
TEST_F(AuditTest, LogsLargerThanOneRead) {
  const std::string dir = Dir("large");
  const std::string p = dir + "/audit.jsonl";
  Writer w = Open(p);
  Event e = Sample();
  e.Resource = std::string(128, 'r');
  e.Action = std::string(128, 'a');
  for (int i = 0; i < 200; ++i) ASSERT_EQ(RecordError(w, e), "") << i;
  // Requires more than 131072 bytes from 200 entries, which is why both long fields are filled to
  // their 128-byte limit.
  ASSERT_GT(fs::file_size(p), 2u * 65536u);

  // A fresh logger verifies the whole file entry by entry.
  const std::string copy = root_.Path() + "/large-copy";
  fs::copy(dir, copy, fs::copy_options::recursive);
  EXPECT_EQ(RecordError(Open(copy + "/audit.jsonl"), e), "");

  // A line longer than the line limit.
  const std::string longer = root_.Path() + "/large-long";
  fs::copy(dir, longer, fs::copy_options::recursive);
  // 20000 bytes exceed kMaxEntryBytes, 16384, so the line is refused for its length before its
  // content matters.
  std::ofstream(longer + "/audit.jsonl", std::ios::app) << std::string(20000, 'x') << '\n';
  EXPECT_EQ(RecordError(Open(longer + "/audit.jsonl"), e), "audit log line too long");

  // One byte changed deep inside what this logger verified, size unchanged.
  auto lines = Lines(p);
  auto pos = lines[150].find("\"time\":\"") + 10;
  lines[150][pos] = lines[150][pos] == '1' ? '2' : '1';
  WriteLines(p, lines);
  EXPECT_EQ(RecordError(w, e), "verified audit prefix changed");
}

TEST_F(TamperTest, InterruptedRotationIsCompleted) {
  const std::string p = Copy("interrupted");
  // As if the process stopped after writing the head of segment 3 and before
  // moving the live file: segment 3's stretch is still the live file.
  fs::remove(p);
  // The head counts three segments while the third is missing and its entries 7-9 sit in the live
  // file. The next Record has to finish the move first, then start a new live file with one entry.
  fs::rename(archivePath(p, 3), p);
  Writer w = Open(p);
  ASSERT_EQ(RecordError(w), "");
  EXPECT_TRUE(fs::exists(archivePath(p, 3)));
  EXPECT_EQ(Lines(p).size(), 1u);
}

TEST_F(AuditTest, ForkedWritersKeepOneChain) {
  const std::string p = Dir("fork") + "/audit.jsonl";
  constexpr int kProcs = 4, kEach = 40;
  Writer parent = Open(p);  // stores the signing seed the children share
  std::vector<pid_t> pids;
  for (int i = 0; i < kProcs; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // After the fork each child has its own copy of store_. A seed generated here would be
      // unknown to the other processes, and their entries would fail on the key.
      auto w = OpenWriterWithStore(p, &store_, "audit-key");
      // _exit skips destructors and exit handlers, so a child never runs the fixture's teardown or
      // reports test results of its own.
      if (!w) ::_exit(2);
      for (int j = 0; j < kEach; ++j) {
        if (!w->Record(Sample(i * 1000 + j))) ::_exit(1);
      }
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto lines = Lines(p);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kProcs * kEach));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    Entry e;
    ASSERT_TRUE(codec::DecodeJSON(lines[i], e));
    // The children's entries may interleave in any order, but the sequences must run from 1 to 160
    // with no gap or repeat.
    EXPECT_EQ(e.Sequence, i + 1);
  }
  // The parent's logger adopts what the children wrote.
  EXPECT_EQ(RecordError(parent), "");
  EXPECT_EQ(Lines(p).size(), static_cast<std::size_t>(kProcs * kEach + 1));
}

TEST_F(AuditTest, FailedAppendLeavesNoTornLine) {
  const std::string p = Dir("torn") + "/audit.jsonl";
  Writer w = Open(p);
  ASSERT_EQ(RecordError(w), "");
  const auto size = fs::file_size(p);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The file may grow by only a few bytes: the write stops midway.
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write reaching the limit comes up short or fails with an error
    // instead of killing the process. Set after the fork, the limit binds the child alone and the
    // parent can append later.
    rlimit lim{static_cast<rlim_t>(size + 10), static_cast<rlim_t>(size + 10)};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = w.Record(Sample(2));
    if (r) ::_exit(1);
    if (!r.error().Message().starts_with("append audit event: ")) ::_exit(2);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The unchanged size shows that the bytes written before the failure were taken back, so the
  // parent's next append starts on a clean line.
  EXPECT_EQ(fs::file_size(p), size);
  EXPECT_EQ(RecordError(w), "");
  EXPECT_EQ(Lines(p).size(), 2u);
}

TEST_F(AuditTest, OversizedEventsAndSegments) {
  const std::string p = Dir("big") + "/audit.jsonl";
  Writer w = Open(p);
  // Holds one sample entry but not two, so the second Record closes segment 1 before it appends.
  w.SetSegmentLimitForTesting(600);
  ASSERT_EQ(RecordError(w), "");
  ASSERT_EQ(RecordError(w), "");  // rotates first
  EXPECT_TRUE(fs::exists(archivePath(p, 1)));
  // An empty live file and an entry that could never fit a segment.
  const std::string q = Dir("big2") + "/audit.jsonl";
  std::ofstream(q).close();
  Writer small = Open(q);
  // No sample entry fits in 100 bytes, and rotating an empty file would gain nothing, so Record
  // must refuse the event.
  small.SetSegmentLimitForTesting(100);
  EXPECT_EQ(RecordError(small), "audit event exceeds segment size limit");
}

}  // namespace
}  // namespace tarnvex::audit
