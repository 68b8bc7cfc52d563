/*
 * Checks Binding with real threads, mostly through CallAndWait, which turns the callback reply
 * into a blocking call. Where calls must overlap, a bound method is held open by a condition
 * variable or a future. Replies that must come before Dispatch returns are caught in local
 * variables and looked at straight away. The last test covers JsonQuote alone.
 */
#include "internal/webview/binding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>

namespace tarnvex::webview {
namespace {

using namespace std::chrono_literals;

// Calls `name` and waits for its reply.
Result<std::string> CallAndWait(Binding& binding, std::string_view name, std::string args) {
  // Shared because std::function needs a copyable callable and std::promise can only be moved; it
  // also stays valid if the reply comes after the wait below has given up.
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto future = promise->get_future();
  binding.Dispatch(name, std::move(args), [promise](Result<std::string> r) { promise->set_value(std::move(r)); });
  if (future.wait_for(10s) != std::future_status::ready) return errors::Fail(errors::New("no reply"));
  return future.get();
}

// Each call stays in Meet until all four have entered. If calls ran one after another, the first
// would wait out its 10 seconds and fail with "alone".
TEST(Binding, CallsRunConcurrentlyEachOnItsOwnThread) {
  constexpr int kCalls = 4;
  Binding binding;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::set<std::thread::id> threads;
  ASSERT_TRUE(binding.Add("Meet", [&](std::string_view) -> Result<std::string> {
    std::unique_lock lock(mu);
    threads.insert(std::this_thread::get_id());
    ++started;
    cv.notify_all();
    // Only returns once every call is inside a method at the same time.
    if (!cv.wait_for(lock, 10s, [&] { return started == kCalls; })) return errors::Fail(errors::New("alone"));
    return std::string("true");
  }));
  std::vector<std::future<Result<std::string>>> replies;
  for (int i = 0; i < kCalls; ++i) {
    // std::launch::async matters: deferred tasks would run only at get(), one by one, and the
    // calls would never meet.
    replies.push_back(std::async(std::launch::async, [&] { return CallAndWait(binding, "Meet", "[]"); }));
  }
  for (auto& reply : replies) {
    auto r = reply.get();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, "true");
  }
  // All four threads are alive together, so no id can be reused and four distinct ids mean four
  // threads.
  EXPECT_EQ(threads.size(), static_cast<std::size_t>(kCalls));
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

TEST(Binding, PassesArgumentsResultsAndErrorTextsUnchanged) {
  Binding binding;
  const std::string tricky = "用户名或密码错误 \"x\" \\ </script>\nline\u2028";
  ASSERT_TRUE(binding.Add("Echo", [](std::string_view args) -> Result<std::string> { return std::string(args); }));
  ASSERT_TRUE(binding.Add("Record", [](std::string_view) -> Result<std::string> {
    return std::string(R"({"z":1,"a":{"y":2,"b":3}})");
  }));
  ASSERT_TRUE(binding.Add("Nothing", [](std::string_view) -> Result<std::string> { return std::string(); }));
  ASSERT_TRUE(binding.Add("Fail", [&](std::string_view) -> Result<std::string> {
    return errors::Fail(errors::Wrap("保存失败", errors::New(tricky)));
  }));
  ASSERT_TRUE(binding.Add("Throw", [](std::string_view) -> Result<std::string> {
    throw std::runtime_error("thrown text");
  }));

  const std::string args = R"([{"z":1,"a":"é"},[1,2],null,"\u2028"])";
  // The "?" fallback keeps a failed call from passing for a result, above all for Nothing, whose
  // right answer is empty text.
  EXPECT_EQ(CallAndWait(binding, "Echo", args).value_or("?"), args);
  EXPECT_EQ(CallAndWait(binding, "Record", "[]").value_or("?"), R"({"z":1,"a":{"y":2,"b":3}})");
  EXPECT_EQ(CallAndWait(binding, "Nothing", "[]").value_or("?"), "");

  auto failed = CallAndWait(binding, "Fail", "[]");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "保存失败: " + tricky);
  auto thrown = CallAndWait(binding, "Throw", "[]");
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().Message(), "thrown text");
}

TEST(Binding, UnknownMethodsAndAFullTableAreAnsweredAtOnce) {
  Binding binding(1);
  std::promise<void> release;
  // A std::future cannot be copied into a std::function; a shared_future can.
  auto released = release.get_future().share();
  ASSERT_TRUE(binding.Add("Block", [released](std::string_view) -> Result<std::string> {
    released.wait();
    return std::string("1");
  }));

  // Answered on the caller's thread before Dispatch returns.
  std::optional<Result<std::string>> unknown;
  binding.Dispatch("Nope", "[]", [&](Result<std::string> r) { unknown = std::move(r); });
  ASSERT_TRUE(unknown.has_value());
  ASSERT_FALSE(*unknown);
  EXPECT_EQ(unknown->error().Message(), "no bound method \"Nope\"");

  auto first = std::async(std::launch::async, [&] { return CallAndWait(binding, "Block", "[]"); });
  // The other thread may not have dispatched yet, so this polls up to 1000 times; a Block call
  // sent below too early would take the only place itself.
  for (int i = 0; i < 1000 && binding.InFlight() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(binding.InFlight(), 1u);
  std::optional<Result<std::string>> full;
  binding.Dispatch("Block", "[]", [&](Result<std::string> r) { full = std::move(r); });
  ASSERT_TRUE(full.has_value());
  ASSERT_FALSE(*full);
  EXPECT_EQ(full->error().Message(), "too many calls in progress");

  release.set_value();
  EXPECT_EQ(first.get().value_or("?"), "1");
  // The reply is sent before the call is counted out, so first.get() can return while InFlight()
  // is still 1.
  binding.WaitIdle();
  EXPECT_EQ(binding.InFlight(), 0u);
}

TEST(Binding, AddRefusesNamesThePageCannotUse) {
  Binding binding;
  auto ok = [](std::string_view) -> Result<std::string> { return std::string(); };
  ASSERT_TRUE(binding.Add("Capabilities", ok));
  // The final entry is a valid name that fails as a duplicate; "é" fails because its UTF-8 bytes
  // are not ASCII letters.
  for (const char* bad : {"", "1abc", "a-b", "a b", "__domready", "é", "Capabilities"}) {
    EXPECT_FALSE(binding.Add(bad, ok)) << bad;
  }
  EXPECT_FALSE(binding.Add("NoFunction", nullptr));
  EXPECT_EQ(binding.Names(), std::vector<std::string>{"Capabilities"});
}

TEST(Binding, DestructionWaitsForRunningCalls) {
  auto binding = std::make_unique<Binding>();
  std::atomic<bool> finished{false};
  std::promise<void> entered;
  ASSERT_TRUE(binding->Add("Slow", [&](std::string_view) -> Result<std::string> {
    entered.set_value();
    std::this_thread::sleep_for(50ms);
    finished = true;
    return std::string();
  }));
  binding->Dispatch("Slow", "[]", [](Result<std::string>) {});
  entered.get_future().wait();
  // Runs ~Binding, which must block until Slow has slept and set finished; an early return would
  // leave it false.
  binding.reset();
  EXPECT_TRUE(finished);
}

TEST(Binding, JsonQuoteMakesInertLiterals) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"plain 中文", R"("plain 中文")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f\x01\x7f", R"("\n\r\t\b\f\u0001\u007f")"},
      {"</script>&", R"("\u003c/script\u003e\u0026")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonQuote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tarnvex::webview
