// Run-time behaviour of metered code: per-block steps, flushes at return, faults, heap accounting,
// metered template copies and the exhaustion exit.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "fixture.h"
#include "host/heap.h"
#include "support/fault.h"
#include "support/metering.h"

namespace {

struct Snap {
  std::int64_t fuel;
  std::uint64_t sig;
  std::int64_t pending_fuel;
  std::uint64_t pending_sig;
};

Snap snap() {
  return Snap{__fuel_remaining, __runtime_signature, __thread_local_fuel_used, __thread_local_runtime_signature};
}

volatile int g_sink;

class Metering : public ::testing::Test {
 protected:
  void SetUp() override { __fuel_remaining = std::int64_t{1} << 60; }
};

// Fuel and signature change of one call of leaf().
struct Cost {
  std::int64_t fuel;
  std::uint64_t sig;
};

Cost leaf_cost() {
  Snap a = snap();
  g_sink = meterfx::leaf(1);
  Snap b = snap();
  return Cost{a.fuel - b.fuel, a.sig ^ b.sig};
}

TEST_F(Metering, CallingTwiceCancelsSignatureAndAddsFuelTwice) {
  Snap s0 = snap();
  ASSERT_EQ(s0.pending_fuel, 0);
  g_sink = meterfx::leaf(1);
  Snap s1 = snap();
  g_sink = meterfx::leaf(2);
  Snap s2 = snap();

  std::int64_t w = s0.fuel - s1.fuel;
  EXPECT_GT(w, 0);
  EXPECT_NE(s1.sig, s0.sig);
  EXPECT_EQ(s0.fuel - s2.fuel, 2 * w);
  EXPECT_EQ(s2.sig, s0.sig);
  EXPECT_EQ(s2.pending_fuel, 0);
  EXPECT_EQ(s2.pending_sig, 0u);
}

// Loop blocks: each extra node runs the same blocks once more, so fuel grows by a fixed step and two
// extra nodes leave the signature where it was. Holds with the counters kept in registers (-O2)
// and without (-O0).
TEST_F(Metering, LoopBlocksCountEveryIteration) {
  struct Case {
    const char* name;
    int (*fn)(const meterfx::Node*);
  };
  const Case cases[] = {{"O2", meterfx::list_length}, {"O0", meterfx::list_length_o0}};
  meterfx::Node nodes[8];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t fuel[8];
    std::uint64_t sig[8];
    for (int k = 0; k < 8; ++k) {
      for (int i = 0; i < k; ++i) nodes[i].next = i + 1 < k ? &nodes[i + 1] : nullptr;
      Snap a = snap();
      EXPECT_EQ(c.fn(k == 0 ? nullptr : &nodes[0]), k);
      Snap b = snap();
      EXPECT_EQ(b.pending_fuel, 0);
      EXPECT_EQ(b.pending_sig, 0u);
      fuel[k] = a.fuel - b.fuel;
      sig[k] = a.sig ^ b.sig;
    }
    EXPECT_GT(fuel[0], 0);
    std::int64_t per_node = fuel[2] - fuel[1];
    EXPECT_GT(per_node, 0);
    for (int k = 1; k + 1 < 8; ++k) EXPECT_EQ(fuel[k + 1] - fuel[k], per_node) << "k=" << k;
    for (int k = 1; k + 2 < 8; ++k) EXPECT_EQ(sig[k + 2], sig[k]) << "k=" << k;
    EXPECT_NE(sig[2], sig[1]);
  }
}

TEST_F(Metering, SourceReadsOfPendingFuelSeeEveryStep) {
  meterfx::Node nodes[6];
  for (int i = 0; i < 6; ++i) nodes[i].next = i + 1 < 6 ? &nodes[i + 1] : nullptr;
  std::int64_t seen[6] = {};
  ASSERT_EQ(meterfx_pending_in_loop(&nodes[0], seen), 6);
  EXPECT_GT(seen[0], 0);
  std::int64_t step = seen[1] - seen[0];
  EXPECT_GT(step, 0);
  for (int i = 1; i < 6; ++i) EXPECT_EQ(seen[i] - seen[i - 1], step) << "i=" << i;
}

// Counts pending when a metered function starts are flushed exactly once by it, also when its loop
// calls a function that was free of memory effects before metering.
TEST_F(Metering, PendingCountsFlushOnceAcrossLoopsOfCalls) {
  for (std::int64_t n : {0, 1, 3}) {
    SCOPED_TRACE(n);
    Snap a = snap();
    EXPECT_EQ(meterfx_sum_calls(n), 3 * n * (n - 1) / 2 + n);
    Snap b = snap();
    const std::int64_t fuel = a.fuel - b.fuel;
    const std::uint64_t sig = a.sig ^ b.sig;
    ASSERT_GT(fuel, 0);

    const std::int64_t kFuel = 1000;
    const std::uint64_t kSig = 0x5a5a0f0f12345678ull;
    __thread_local_fuel_used = kFuel;
    __thread_local_runtime_signature = kSig;
    a = snap();
    meterfx_sum_calls(n);
    b = snap();
    EXPECT_EQ(b.pending_fuel, 0);
    EXPECT_EQ(b.pending_sig, 0u);
    EXPECT_EQ(a.fuel - b.fuel, fuel + kFuel);
    EXPECT_EQ(a.sig ^ b.sig, sig ^ kSig);
  }
}

TEST_F(Metering, UnmeteredCodeCountsNothing) {
  meterfx::Node n[2] = {{&n[1]}, {nullptr}};
  Snap a = snap();
  g_sink = meterfx::leaf_plain(4);
  g_sink = meterfx::list_length_plain(&n[0]);
  g_sink = meterfx::twice_plain()(3);
  meterfx::noop_plain();
  Snap b = snap();
  EXPECT_EQ(b.fuel, a.fuel);
  EXPECT_EQ(b.sig, a.sig);
  EXPECT_EQ(b.pending_fuel, 0);
  EXPECT_EQ(b.pending_sig, 0u);
}

Snap g_inside;
void probe() { g_inside = snap(); }

TEST_F(Metering, CountsStayPendingAcrossCallsAndFlushAtReturn) {
  Snap a = snap();
  meterfx::call_probe(probe);
  Snap b = snap();
  // Nothing is flushed before the call; the caller's blocks so far are pending.
  EXPECT_EQ(g_inside.fuel, a.fuel);
  EXPECT_EQ(g_inside.sig, a.sig);
  EXPECT_GT(g_inside.pending_fuel, 0);
  EXPECT_NE(g_inside.pending_sig, 0u);
  // The return flushed everything.
  EXPECT_EQ(b.pending_fuel, 0);
  EXPECT_EQ(b.pending_sig, 0u);
  EXPECT_GE(a.fuel - b.fuel, g_inside.pending_fuel);
  EXPECT_NE(b.sig, a.sig);
}

TEST_F(Metering, FaultLeavesCountsPendingUntilNextReturn) {
  Cost leaf = leaf_cost();
  Snap a = snap();
  bool caught = false;
  try {
    g_sink = meterfx::fault_through(3);
  } catch (support::Fault& f) {
    caught = true;
    support::fault_caught(f);
  }
  ASSERT_TRUE(caught);
  Snap mid = snap();
  EXPECT_EQ(mid.fuel, a.fuel);
  EXPECT_EQ(mid.sig, a.sig);
  EXPECT_GT(mid.pending_fuel, 0);
  EXPECT_NE(mid.pending_sig, 0u);

  g_sink = meterfx::leaf(7);
  Snap b = snap();
  EXPECT_EQ(b.pending_fuel, 0);
  EXPECT_EQ(b.pending_sig, 0u);
  EXPECT_EQ(a.fuel - b.fuel, mid.pending_fuel + leaf.fuel);
  EXPECT_EQ(b.sig, a.sig ^ mid.pending_sig ^ leaf.sig);
}

TEST_F(Metering, TemplateAndInlineCopies) {
  // The metered copy of the template is its own function, and it is metered.
  meterfx::TwiceFn metered = meterfx::twice_metered();
  meterfx::TwiceFn plain = meterfx::twice_plain();
  EXPECT_NE(metered, plain);
  Snap a = snap();
  EXPECT_EQ(plain(5), 10);
  Snap b = snap();
  EXPECT_EQ(metered(5), 10);
  Snap c = snap();
  EXPECT_EQ(b.fuel, a.fuel);
  EXPECT_GT(b.fuel - c.fuel, 0);
  // A static local of an inline function stays one object for both copies.
  int first = meterfx::bump_metered();
  EXPECT_EQ(meterfx::bump_plain(), first + 1);
  EXPECT_EQ(meterfx::bump_metered(), first + 2);
}

struct Counters {
  std::int64_t curr, total, max;
  bool operator==(const Counters&) const = default;
};

void set_counters(Counters c) {
  __curr_memory_usage = c.curr;
  __total_memory_usage = c.total;
  __max_memory_usage = c.max;
}

Counters counters() { return Counters{__curr_memory_usage, __total_memory_usage, __max_memory_usage}; }

TEST_F(Metering, HeapAccountingToTheByte) {
  enum Op { Alloc, AllocGuarded, AllocFails, Resize, Release };
  struct Case {
    const char* name;
    Op op;
    std::size_t a, b;  // size, or old and new size
    Counters start, want;
  };
  const Case cases[] = {
      {"first allocation", Alloc, 100, 0, {0, 0, 0}, {100, 100, 0}},
      {"next request raises peak", Alloc, 50, 0, {100, 100, 0}, {150, 150, 100}},
      {"peak is never lowered", Alloc, 20, 0, {10, 500, 400}, {30, 520, 400}},
      {"allocation as invoke", AllocGuarded, 24, 0, {0, 0, 0}, {24, 24, 0}},
      {"failed allocation stays counted", AllocFails, 32, 0, {8, 8, 0}, {40, 40, 8}},
      {"shrinking resize", Resize, 64, 16, {64, 64, 0}, {16, 64, 64}},
      {"growing resize", Resize, 16, 64, {16, 80, 64}, {64, 128, 64}},
      {"release", Release, 64, 0, {64, 64, 64}, {0, 64, 64}},
      {"signed peak comparison", Alloc, 4, 0, {-10, 0, 0}, {-6, 4, 0}},
  };
  Counters saved = counters();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* block = nullptr;
    std::size_t block_size = 0;
    if (c.op == Resize || c.op == Release) {  // made by unmetered code: not counted
      block = nembra_host_alloc(c.a, 8);
      ASSERT_NE(block, nullptr);
    }
    set_counters(c.start);
    switch (c.op) {
      case Alloc: block = meterfx::alloc(c.a), block_size = c.a; break;
      case AllocGuarded: block = meterfx::alloc_guarded(c.a), block_size = c.a; break;
      case AllocFails:
        host_heap::fail_nth_request(1);
        block = meterfx::alloc(c.a);
        EXPECT_EQ(block, nullptr);
        break;
      case Resize: block = meterfx::resize(block, c.a, c.b), block_size = c.b; break;
      case Release: meterfx::release(block, c.a), block = nullptr; break;
    }
    EXPECT_EQ(counters(), c.want) << "got " << __curr_memory_usage << "/" << __total_memory_usage << "/"
                                  << __max_memory_usage;
    if (c.op != AllocFails && c.op != Release) EXPECT_NE(block, nullptr);
    if (block != nullptr) nembra_host_release(block, block_size, 8);
  }
  set_counters(saved);
}

struct ChildResult {
  int status;  // exit status, or -1 when the child did not exit normally
  std::string out;
};

// Forks; the child sets the budget, makes `before` metered calls and an empty flush, writes
// "alive\n", then makes one more metered call, which is expected to end the process.
ChildResult run_out_of_fuel(std::int64_t budget, int before) {
  std::fflush(stdout);
  int fds[2];
  if (pipe(fds) != 0) return {-2, {}};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 1);
    __fuel_remaining = budget;
    for (int i = 0; i < before; ++i) g_sink = meterfx::leaf(i);
    __commit_tls();  // nothing pending: no check
    (void)!write(1, "alive\n", 6);
    g_sink = meterfx::leaf(9);
    (void)!write(1, "returned\n", 9);
    _exit(3);
  }
  close(fds[1]);
  ChildResult r{-1, {}};
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

TEST_F(Metering, ExhaustionPrintsSignatureAndExits87) {
  Cost leaf = leaf_cost();
  ASSERT_GT(leaf.fuel, 0);
  struct Case {
    const char* name;
    std::int64_t budget;
    int before;
  };
  const Case cases[] = {
      {"zero budget", 0, 0},
      {"negative budget", -5, 0},
      {"most negative budget", INT64_MIN, 0},
      {"most negative budget plus one", INT64_MIN + 1, 0},
      {"budget exactly used", leaf.fuel, 1},
      {"budget exactly used twice", 2 * leaf.fuel, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The printed signature holds what was flushed before, not the failing call's pending part.
    std::uint64_t sig = __runtime_signature ^ (c.before % 2 == 1 ? leaf.sig : 0);
    ChildResult r = run_out_of_fuel(c.budget, c.before);
    EXPECT_EQ(r.status, 87);
    EXPECT_EQ(r.out, "alive\n\nRuntime signature: " + std::to_string(sig) + "\n");
  }
}

}  // namespace
