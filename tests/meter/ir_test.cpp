// What the pass leaves in the code: the structure of the metered IR, the symbols of metered
// objects, and bit-identical output for identical input.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }
bool has(const std::string& s, const char* p) { return s.find(p) != std::string::npos; }

struct Block {
  std::vector<std::string> lines;
};
struct Fn {
  std::string name;
  std::vector<Block> blocks;
};

// Splits textual IR into function definitions and their basic blocks.
std::vector<Fn> parse_ir(const std::string& text) {
  std::vector<Fn> fns;
  std::istringstream in(text);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (starts_with(line, "define ")) {
      std::size_t at = line.find('@');
      std::size_t paren = line.find('(', at);
      fns.push_back(Fn{line.substr(at + 1, paren - at - 1), {Block{}}});
      inside = true;
      continue;
    }
    if (!inside) continue;
    if (line == "}") {
      inside = false;
      continue;
    }
    if (line.empty()) continue;
    if (line[0] != ' ' && line.find(':') != std::string::npos) {  // a block label
      if (!fns.back().blocks.back().lines.empty()) fns.back().blocks.push_back(Block{});
      continue;
    }
    fns.back().blocks.back().lines.push_back(line);
  }
  return fns;
}

int count(const Block& b, const char* p) {
  int n = 0;
  for (const std::string& l : b.lines) n += has(l, p) ? 1 : 0;
  return n;
}

const char* kFuelLoad = "= load i64, i64* @__thread_local_fuel_used";
const char* kSigLoad = "= load i64, i64* @__thread_local_runtime_signature";
const char* kCommit = "call void @__commit_tls()";

// Checks every function of the IR; `every_block` demands the step in every block (true for -O0,
// where nothing moves the counters into registers).
void check_ir(const char* path, bool every_block) {
  std::string text = read_file(path);
  ASSERT_FALSE(text.empty()) << path;
  std::vector<Fn> fns = parse_ir(text);
  ASSERT_GE(fns.size(), 8u);
  int landing_pads = 0, heap_calls = 0, rets = 0;
  std::set<std::string> constants;
  for (const Fn& f : fns) {
    SCOPED_TRACE(f.name);
    for (const Block& b : f.blocks) {
      ASSERT_FALSE(b.lines.empty());
      const std::string& last = b.lines.back();
      bool is_ret = has(last, " ret ");
      rets += is_ret;
      // One flush, directly before the return, and none anywhere else.
      int commits = count(b, kCommit);
      EXPECT_EQ(commits, is_ret ? 1 : 0) << last;
      if (is_ret) EXPECT_TRUE(has(b.lines[b.lines.size() - 2], kCommit));

      bool pad = count(b, "landingpad") > 0;
      landing_pads += pad;
      if (every_block || pad) {
        EXPECT_EQ(count(b, kFuelLoad), 1);
        EXPECT_EQ(count(b, kSigLoad), 1);
      }
      if (pad) {  // the step comes after the landingpad instruction
        std::size_t pad_at = 0, step_at = 0;
        for (std::size_t i = 0; i < b.lines.size(); ++i) {
          if (has(b.lines[i], "landingpad")) pad_at = i;
          if (has(b.lines[i], kFuelLoad)) step_at = i;
        }
        EXPECT_GT(step_at, pad_at);
      }
      for (std::size_t i = 0; i < b.lines.size(); ++i) {
        const std::string& l = b.lines[i];
        if (every_block && has(l, "= add i64 %") && i > 0 && has(b.lines[i - 1], kFuelLoad)) {
          long long w = std::stoll(l.substr(l.rfind(' ') + 1));
          EXPECT_GT(w, 0) << l;
        }
        if (has(l, "= xor i64 %") && i > 0 && has(b.lines[i - 1], kSigLoad)) {
          std::string c = l.substr(l.rfind(' ') + 1);
          EXPECT_NE(c, "0");
          EXPECT_TRUE(constants.insert(c).second) << "constant used twice: " << c;
        }
        // Heap accounting right in front of the heap entry point, in the rule's order.
        if (has(l, "@nembra_host_alloc(") && (has(l, "call ") || has(l, "invoke "))) {
          ++heap_calls;
          ASSERT_GE(i, 3u);
          EXPECT_TRUE(has(b.lines[i - 3], "atomicrmw add i64* @__curr_memory_usage")) << b.lines[i - 3];
          EXPECT_TRUE(has(b.lines[i - 2], "atomicrmw add i64* @__total_memory_usage")) << b.lines[i - 2];
          EXPECT_TRUE(has(b.lines[i - 1], "atomicrmw max i64* @__max_memory_usage")) << b.lines[i - 1];
          EXPECT_TRUE(has(b.lines[i - 3], "monotonic"));
        }
        if (has(l, "@nembra_host_release(") && has(l, "call ")) {
          ++heap_calls;
          EXPECT_TRUE(has(b.lines[i - 1], "atomicrmw sub i64* @__curr_memory_usage"));
        }
      }
    }
  }
  // The fixture has landing pads, returns and heap calls; a parse that finds none proves nothing.
  EXPECT_GT(landing_pads, 0);
  EXPECT_GT(heap_calls, 2);
  EXPECT_GT(rets, 5);
  EXPECT_FALSE(has(text, "__tls_get_addr"));
  EXPECT_TRUE(has(text, "thread_local(initialexec) global i64"));
}

TEST(MeterIr, StepsFlushesAndAccountingAtO0) { check_ir(METER_IR_O0, true); }
TEST(MeterIr, StepsFlushesAndAccountingAtO2) { check_ir(METER_IR_O2, false); }

struct Symbol {
  char type;
  std::string name;
};

std::vector<Symbol> nm(const char* archive) {
  std::vector<Symbol> syms;
  std::string cmd = std::string(METER_NM) + " " + archive + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return syms;
  char line[4096];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::istringstream ls(line);
    std::vector<std::string> parts{std::istream_iterator<std::string>(ls), {}};
    if (parts.size() == 3) syms.push_back({parts[1][0], parts[2]});
    if (parts.size() == 2 && parts[0].size() == 1) syms.push_back({parts[0][0], parts[1]});
  }
  pclose(p);
  return syms;
}

TEST(MeterObjects, MeteredObjectsDefineNoWeakFunctions) {
  std::vector<std::string> metered;
  std::istringstream list(METER_METERED_ARCHIVES);
  for (std::string a; std::getline(list, a, '|');) metered.push_back(a);
  ASSERT_GE(metered.size(), 2u);
  for (const std::string& a : metered) {
    SCOPED_TRACE(a);
    std::vector<Symbol> syms = nm(a.c_str());
    int functions = 0;
    for (const Symbol& s : syms) {
      EXPECT_NE(s.type, 'W') << s.name;
      EXPECT_NE(s.name, "__tls_get_addr");
      functions += (s.type == 'T' || s.type == 't');
    }
    EXPECT_GT(functions, 0);
  }
  // The same template in an unmetered object is weak: the check above can see one.
  bool plain_weak = false;
  for (const Symbol& s : nm(METER_ARCHIVE_PLAIN)) plain_weak |= s.type == 'W' && has(s.name, "twice");
  EXPECT_TRUE(plain_weak);
}

TEST(MeterObjects, SameSourceGivesIdenticalObjects) {
  std::string a = read_file(METER_DET_A), b = read_file(METER_DET_B);
  ASSERT_FALSE(a.empty());
  EXPECT_TRUE(a == b);
}

// The IR without the lines that name the file itself.
std::string without_file_names(const std::string& ir) {
  std::istringstream in(ir);
  std::string out, line;
  while (std::getline(in, line))
    if (!starts_with(line, "; ModuleID") && !starts_with(line, "source_filename")) out += line + "\n";
  return out;
}

TEST(MeterObjects, SameSourceElsewhereGivesTheSameSteps) {
  std::string a = without_file_names(read_file(METER_MOVED_A));
  std::string b = without_file_names(read_file(METER_MOVED_B));
  ASSERT_TRUE(has(a, "__thread_local_runtime_signature"));
  EXPECT_TRUE(a == b);
}

}  // namespace
