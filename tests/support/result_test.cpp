// Result<T, E> and NEMBRA_TRY: owning values and errors are made and destroyed exactly once across
// moves between the two states, and a failure passes up wrapped into the caller's error type.
#include "support/result.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Counts how many of its kind are alive, so a lost or doubled destruction shows.
struct Counted {
  static int live;
  int id;
  explicit Counted(int i) : id(i) { ++live; }
  Counted(Counted&& o) noexcept : id(o.id) { ++live; }
  Counted& operator=(Counted&&) = delete;
  ~Counted() { --live; }
};
int Counted::live = 0;

struct Code {
  std::uint32_t code;
};

// An owning error that a lower layer's Code is wrapped into.
struct Report {
  explicit Report(Code c) : text("code " + std::to_string(c.code)), inner(static_cast<int>(c.code)) {}
  std::string text;
  Counted inner;
};

using Owning = support::Result<Counted, Report>;

TEST(Result, MovesBetweenValueAndErrorDestroyEachObjectOnce) {
  const int before = Counted::live;
  struct Case {
    const char* name;
    bool from_ok, to_ok;
  };
  const std::vector<Case> cases = {
      {"value over value", true, true},
      {"error over value", false, true},
      {"value over error", true, false},
      {"error over error", false, false},
  };
  auto make = [](bool ok, int id) {
    return ok ? Owning(Counted(id)) : Owning(Report(Code{static_cast<std::uint32_t>(id)}));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Owning target = make(c.to_ok, 1);
      Owning source = make(c.from_ok, 2);
      EXPECT_EQ(Counted::live, before + 2);
      target = std::move(source);
      // The target's old object is gone; the source keeps a moved-from one of its kind.
      EXPECT_EQ(Counted::live, before + 2);
      ASSERT_EQ(target.ok(), c.from_ok);
      EXPECT_EQ(c.from_ok ? target.value().id : target.error().inner.id, 2);
      Owning moved(std::move(target));
      EXPECT_EQ(Counted::live, before + 3);
      EXPECT_EQ(moved.ok(), c.from_ok);
    }
    EXPECT_EQ(Counted::live, before);
  }
}

support::Result<void, Code> step(std::uint32_t code) {
  if (code == 0) return {};
  return Code{code};
}

support::Result<int, Code> valued(std::uint32_t code) {
  if (code == 0) return 7;
  return Code{code};
}

// Two steps, each passed up with NEMBRA_TRY: one called in place, one held by name.
support::Result<int, Report> two_steps(std::uint32_t first, std::uint32_t second, int* after_first) {
  NEMBRA_TRY(step(first));
  *after_first = 1;
  support::Result<int, Code> v = valued(second);
  NEMBRA_TRY(v);
  return v.value() * 2;
}

TEST(Result, TryPassesTheFirstFailureUpWrappedAndStopsThere) {
  struct Case {
    std::uint32_t first, second;
    bool ok;
    std::string text;
    int after_first;
  };
  const std::vector<Case> cases = {
      {0, 0, true, "", 1},
      {5, 0, false, "code 5", 0},
      {5, 9, false, "code 5", 0},
      {0, 9, false, "code 9", 1},
  };
  const int before = Counted::live;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + "," + std::to_string(c.second));
    int after_first = 0;
    support::Result<int, Report> r = two_steps(c.first, c.second, &after_first);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) EXPECT_EQ(r.value(), 14);
    else EXPECT_EQ(r.error().text, c.text);
    EXPECT_EQ(after_first, c.after_first);
  }
  EXPECT_EQ(Counted::live, before);
}

TEST(Result, StatusOfAVoidResultIsZeroOnSuccess) {
  EXPECT_EQ(step(0).code(), 0u);
  EXPECT_EQ(step(700).code(), 700u);
  EXPECT_FALSE(step(700).ok());
}

}  // namespace
