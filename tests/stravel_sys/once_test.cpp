// The one-time cell under its own initialiser, and the printed form of a loader failure.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "stravel/lib.h"

namespace loader = stravel::loader;

namespace {

struct Attempts {
  std::atomic<int> calls{0};
  int fail_first = 0;  // how many attempts fault before one succeeds
};

void init(void* ctx) {
  auto* a = static_cast<Attempts*>(ctx);
  int n = ++a->calls;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // let the other thread start waiting
  if (n <= a->fail_first) support::panic(support::Location{"test", 1, 1}, "attempt faulted");
}

// Runs the cell's cold path, reporting whether it faulted.
bool faulted(std::atomic<std::uint32_t>& state, Attempts& a) {
  try {
    loader::run_once(state, &init, &a);
    return false;
  } catch (support::Fault& f) {
    support::fault_caught(f);
    return true;
  }
}

TEST(OnceCell, ConcurrentFirstUsersRunTheInitialiserOnce) {
  std::atomic<std::uint32_t> state{0};
  Attempts a;
  bool fa = true, fb = true;
  std::thread t1([&] { fa = faulted(state, a); });
  std::thread t2([&] { fb = faulted(state, a); });
  t1.join();
  t2.join();
  EXPECT_FALSE(fa);
  EXPECT_FALSE(fb);
  EXPECT_EQ(a.calls.load(), 1);
  EXPECT_EQ(state.load(), loader::kComplete);
  loader::run_once(state, &init, &a);  // complete: nothing runs
  EXPECT_EQ(a.calls.load(), 1);
}

TEST(OnceCell, AFaultLeavesTheCellRetryableAndAWaiterRunsItAgain) {
  std::atomic<std::uint32_t> state{0};
  Attempts a;
  a.fail_first = 1;
  bool fa = false, fb = false;
  std::thread t1([&] { fa = faulted(state, a); });
  std::thread t2([&] { fb = faulted(state, a); });
  t1.join();
  t2.join();
  // Exactly one of the two saw the fault; the other ran the second attempt, which completed.
  EXPECT_NE(fa, fb);
  EXPECT_EQ(a.calls.load(), 2);
  EXPECT_EQ(state.load(), loader::kComplete);
}

TEST(OnceCell, AfterAFaultTheNextUseStartsAgain) {
  std::atomic<std::uint32_t> state{0};
  Attempts a;
  a.fail_first = 2;
  EXPECT_TRUE(faulted(state, a));
  EXPECT_EQ(state.load(), loader::kFaulted);
  EXPECT_TRUE(faulted(state, a));
  EXPECT_FALSE(faulted(state, a));
  EXPECT_EQ(a.calls.load(), 3);
  EXPECT_EQ(state.load(), loader::kComplete);
}

TEST(LoaderError, PrintedFormQuotesAndEscapesTheText) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain: undefined symbol: cuInit", "DlSym { desc: \"plain: undefined symbol: cuInit\" }"},
      {"a\\b\"c'd", "DlSym { desc: \"a\\\\b\\\"c\\'d\" }"},
      {"tab\tcr\rlf\n", "DlSym { desc: \"tab\\tcr\\rlf\\n\" }"},
      {std::string_view("\x01\x7f\xc3\xa9", 4), "DlSym { desc: \"\\x01\\x7f\\xc3\\xa9\" }"},
  };
  for (auto [text, want] : cases) {
    support::Text out;
    loader::append_loader_error(out, text);
    EXPECT_EQ(out.view(), want);
  }
}

}  // namespace
