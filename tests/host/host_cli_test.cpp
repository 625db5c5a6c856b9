// The host CLI, run as a child process: the track and seed forms, the JSON summary line, the
// hypergraph file written and read, the partition file, the files never left partial or stale,
// the driver it finds and the settings it refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "command.h"

namespace {

using HostRun = nembra_test::CommandRun;
using nembra_test::run_command;

// `env` is shell text put before the command: variables, or a command such as ulimit and ';'.
HostRun run_host(const std::string& args, const std::string& env = "") {
  return run_command(env + NEMBRA_TEST_EMULATOR + NEMBRA_HOST + " " + args + " 2>&1");
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream text;
  text << f.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

// The value of a key of the JSON line, as written.
std::string json_field(const std::string& json, const std::string& key) {
  const std::size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return "<missing>";
  const std::size_t start = at + key.size() + 3;
  return json.substr(start, json.find_first_of(",}", start) - start);
}

std::string last_line(const std::string& s) {
  std::size_t end = s.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  std::size_t start = s.rfind('\n', end);
  return s.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start == std::string::npos ? 0 : start + 1));
}

TEST(HostCli, BadTrackOrSeedIsAUsageError) {
  const struct {
    const char* args;
    const char* says;
  } cases[] = {
      {"--track num_edges=5", "unknown track key 'num_edges'"},
      {"--track num_hyperedges=12x", "invalid value for num_hyperedges"},
      {"--track num_hyperedges=4294967296", "invalid value for num_hyperedges"},
      {"--track num_hyperedges=5,num_hyperedges=6", "given twice"},
      {"--track num_hyperedges", "expected key=value"},
      {"--track num_hyperedges=0", "invalid value for num_hyperedges: '0' (a decimal number from 1 to 4294967295)"},
      {"--seed 0x10", "invalid seed"},
      {"--seed 18446744073709551616", "invalid seed"},
      {"--seed 000000000000000000000018446744073709551616", "the number is above 18446744073709551615"},
      {"--seed ''", "invalid seed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const HostRun r = run_host(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
}

TEST(HostCli, JsonSummaryIsTheLastLineAndSeedFormsAgree) {
  const std::string hgr = ::testing::TempDir() + "host_cli_test.hgr";
  const HostRun a = run_host("--track num_hyperedges=500 --seed 258 --json --write-hgr " + hgr);
  ASSERT_EQ(a.status, 0) << a.out;
  const std::string json = last_line(a.out);
  for (const char* key :
       {"\"num_hyperedges\":500,", "\"num_nodes\":", "\"num_pins\":", "\"num_parts\":64,",
        "\"max_part_size\":", "\"baseline_connectivity_metric\":", "\"round_robin_connectivity_metric\":",
        "\"connectivity_metric\":", "\"valid\":true", "\"error\":null", "\"generate_ms\":", "\"solve_ms\":"})
    EXPECT_NE(json.find(key), std::string::npos) << key << " in " << json;
  EXPECT_EQ(json.front(), '{');
  EXPECT_EQ(json.back(), '}');
  // 258 placed little-endian: bytes 02 01 00 ...
  const HostRun b = run_host("--track num_hyperedges=500 --seed 0201" + std::string(60, '0') + " --json");
  ASSERT_EQ(b.status, 0) << b.out;
  auto instance_part = [](const std::string& j) { return j.substr(0, j.find(",\"generate_ms\"")); };
  EXPECT_EQ(instance_part(last_line(b.out)), instance_part(json));

  std::ifstream f(hgr);
  std::string first;
  std::getline(f, first);
  const std::size_t nodes_at = json.find("\"num_nodes\":") + 12;
  const std::string nodes = json.substr(nodes_at, json.find(',', nodes_at) - nodes_at);
  EXPECT_EQ(first, "500 " + nodes);
  std::size_t lines = 0, pins = 0;
  long nodes_n = std::stol(nodes);
  for (std::string line; std::getline(f, line); ++lines) {
    std::istringstream in(line);
    for (long v; in >> v; ++pins) {
      EXPECT_GE(v, 1);
      EXPECT_LE(v, nodes_n);
    }
  }
  EXPECT_EQ(lines, 500u);
  const std::size_t pins_at = json.find("\"num_pins\":") + 11;
  EXPECT_EQ(std::to_string(pins), json.substr(pins_at, json.find(',', pins_at) - pins_at));
}

TEST(HostCli, AnInvalidLastPartitionIsTheJsonError) {
  const HostRun r = run_host("--lib " NEMBRA_SHORT_PARTITION_LIB " --track num_hyperedges=500 --json");
  EXPECT_EQ(r.status, 1) << r.out;
  const std::string json = last_line(r.out);
  const std::size_t nodes_at = json.find("\"num_nodes\":") + 12;
  const std::string nodes = json.substr(nodes_at, json.find(',', nodes_at) - nodes_at);
  const long n = std::stol(nodes);
  EXPECT_NE(json.find("\"connectivity_metric\":null,\"valid\":false,\"error\":\"Invalid number of partitions. "
                      "Expected: " +
                      nodes + ", Actual: " + std::to_string(n - 1) + "\","),
            std::string::npos)
      << json;
  EXPECT_EQ(json.find("\"round_robin_connectivity_metric\":null"), std::string::npos) << "the first one is valid";
}

TEST(HostCli, TheInstanceDoesNotDependOnTheNumberOfThreads) {
  std::string files[2];
  const char* threads[2] = {"1", "7"};
  for (int i = 0; i < 2; ++i) {
    files[i] = ::testing::TempDir() + "host_cli_threads_" + threads[i] + ".hgr";
    const HostRun r = run_host(
        "--lib " NEMBRA_SHORT_PARTITION_LIB " --track num_hyperedges=20000 --seed 5 --write-hgr " + files[i],
        std::string("OMP_NUM_THREADS=") + threads[i] + " ");
    EXPECT_NE(r.out.find("num_hyperedges 20000"), std::string::npos) << r.out;
  }
  const std::string one = read_file(files[0]);
  EXPECT_GT(one.size(), 20000u);
  EXPECT_TRUE(one == read_file(files[1])) << "the hypergraph files differ";
}

TEST(HostCli, BadCallOptionValuesAreUsageErrors) {
  const std::string text = ::testing::TempDir() + "host_cli_options.json";
  write_file(text, "{}");
  const char* const bad_fuel[] = {
      " 5", "+5", "5 ", "", "-", "--5", "0x10", "1e3", "9223372036854775808", "-9223372036854775809"};
  const char* const bad_limit[] = {"-1", "+1", "1e6", "", " 1", "18446744073709551616"};
  struct Case {
    std::string args;
    std::string says;
  };
  std::vector<Case> cases;
  for (const char* v : bad_fuel) cases.push_back({"--fuel '" + std::string(v) + "'", "invalid value for --fuel"});
  for (const char* v : bad_limit)
    cases.push_back({"--device-memory-limit '" + std::string(v) + "'", "invalid value for --device-memory-limit"});
  cases.push_back(
      {"--hyperparameters-file " + text + ".none", "--hyperparameters-file: cannot open " + text + ".none"});
  cases.push_back({"--hyperparameters '{}' --hyperparameters-file " + text, "the hyperparameter text is given twice"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const HostRun r = run_host(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
}

// A budget in range goes into the library exactly as written, the largest one and leading zeros
// included: help spends the same fuel from each.
TEST(HostCli, AValidBudgetIsStoredAsWritten) {
  const struct {
    const char* fuel;
    long long budget;
  } cases[] = {{"1000000", 1000000}, {"0001000000", 1000000}, {"9223372036854775807", INT64_MAX}};
  long long spent = -1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fuel);
    const HostRun r = run_host(std::string("--help-text --fuel ") + c.fuel);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::size_t at = r.out.find("\nfuel_remaining: ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const long long used = c.budget - std::stoll(r.out.substr(at + 17));
    EXPECT_GT(used, 0);
    if (spent >= 0) EXPECT_EQ(used, spent);
    spent = used;
  }
}

// The budget goes into the library as given, the most negative one included: the first flush
// ends the process.
TEST(HostCli, AnySpentBudgetEndsTheCallWith87) {
  for (const char* fuel : {"0", "-1", "-9223372036854775808"}) {
    SCOPED_TRACE(fuel);
    const HostRun r = run_host(std::string("--track num_hyperedges=100 --fuel ") + fuel);
    EXPECT_EQ(r.status, 87) << r.out;
    EXPECT_NE(r.out.find("\nRuntime signature: "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("valid:"), std::string::npos) << "the solve ran: " << r.out;
  }
}

TEST(HostCli, ADeviceMemoryLimitPassedEndsTheCallWith82) {
  const HostRun low = run_host("--track num_hyperedges=300 --device-memory-limit 1000");
  EXPECT_EQ(low.status, 82) << low.out;
  EXPECT_EQ(low.out.find("valid:"), std::string::npos) << low.out;
  // A limit above what the call needs changes nothing, and the judge's buffers are not held to it.
  const HostRun high = run_host("--track num_hyperedges=300 --device-memory-limit 100000000");
  EXPECT_EQ(high.status, 0) << high.out;
  EXPECT_NE(high.out.find("valid: true"), std::string::npos) << high.out;
}

// The text handed over is the file's bytes: a NUL byte reaches the reader (which refuses it at its
// column), bytes that are not UTF-8 pass, and a text beyond what argv can carry arrives whole.
TEST(HostCli, TheHyperparametersFileIsHandedOverByteForByte) {
  const std::string dir = ::testing::TempDir();
  write_file(dir + "host_cli_nul.json", std::string("{\"a\": \"x\0y\"}", 13));
  write_file(dir + "host_cli_latin.json", "{\"refinement\": 60, \"\xff\xfe\": 1}");
  write_file(dir + "host_cli_large.json", std::string(200000, ' ') + "{\"refinement\": 55}");
  const struct {
    const char* file;
    int status;
    std::string says;
  } cases[] = {
      {"host_cli_nul.json", 1,
       "Error(\"control character (\\\\u0000-\\\\u001F) found while parsing a string\", line: 1, column: 9)"},
      {"host_cli_latin.json", 0, "\nrefinement: Some(Number(60))\n"},
      {"host_cli_large.json", 0, "\nrefinement: Some(Number(55))\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const HostRun r = run_host("--track num_hyperedges=100 --hyperparameters-file " + dir + c.file);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
}

// An instance read back from the file the host wrote is the generated one, without its baseline;
// the partition file holds the last partition handed over.
TEST(HostCli, AWrittenHypergraphReadsBackAsTheSameInstance) {
  const std::string hgr = ::testing::TempDir() + "host_cli_read_back.hgr";
  const std::string again = ::testing::TempDir() + "host_cli_read_back_again.hgr";
  const std::string part = ::testing::TempDir() + "host_cli_read_back.part";
  const HostRun a = run_host(
      "--lib " NEMBRA_SHORT_PARTITION_LIB " --track num_hyperedges=700 --seed 3 --json --write-hgr " + hgr);
  const HostRun b = run_host("--lib " NEMBRA_SHORT_PARTITION_LIB " --read-hgr " + hgr + " --json --write-hgr " + again +
                             " --write-partition " + part);
  EXPECT_EQ(b.status, 1) << "the short partition is invalid: " << b.out;
  const std::string ja = last_line(a.out), jb = last_line(b.out);
  for (const char* key :
       {"num_hyperedges", "num_nodes", "num_pins", "num_parts", "max_part_size", "round_robin_connectivity_metric"})
    EXPECT_EQ(json_field(jb, key), json_field(ja, key)) << key;
  EXPECT_NE(json_field(ja, "baseline_connectivity_metric"), "null");
  EXPECT_EQ(json_field(jb, "baseline_connectivity_metric"), "null");
  EXPECT_NE(b.out.find("baseline_connectivity_metric: none"), std::string::npos) << b.out;
  EXPECT_EQ(read_file(again), read_file(hgr));

  // The same file with lone carriage returns for line ends reads as the same instance.
  std::string cr_text = read_file(hgr);
  for (char& c : cr_text)
    if (c == '\n') c = '\r';
  const std::string cr = ::testing::TempDir() + "host_cli_read_back_cr.hgr";
  write_file(cr, cr_text);
  const HostRun c = run_host("--lib " NEMBRA_SHORT_PARTITION_LIB " --read-hgr " + cr + " --json --write-hgr " + again);
  for (const char* key : {"num_hyperedges", "num_nodes", "num_pins", "round_robin_connectivity_metric"})
    EXPECT_EQ(json_field(last_line(c.out), key), json_field(ja, key)) << key << " in " << c.out;
  EXPECT_EQ(read_file(again), read_file(hgr));

  const long n = std::stol(json_field(jb, "num_nodes"));
  std::ifstream f(part);
  long lines = 0;
  for (std::string line; std::getline(f, line); ++lines) ASSERT_EQ(line, std::to_string(lines % 64)) << lines;
  EXPECT_EQ(lines, n - 1) << "the last partition, one entry short";
}

// The circuit file solved by the library: the partition file, scored here from the two files, is
// what the host judged.
TEST(HostCli, TheCircuitFileSolvesToThePartitionItWrites) {
  const std::string hgr = NEMBRA_IBM01;
  if (hgr.empty()) GTEST_SKIP() << "ibm01.hgr not found beside the checkout";
  const std::string part = ::testing::TempDir() + "host_cli_ibm01.part";
  const HostRun r = run_host("--read-hgr " + hgr + " --json --write-partition " + part);
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string json = last_line(r.out);
  EXPECT_EQ(json_field(json, "num_nodes"), "12752");
  EXPECT_EQ(json_field(json, "num_pins"), "50566");
  EXPECT_EQ(json_field(json, "max_part_size"), "206");  // ceil(12752 / 64 * 1.03)
  EXPECT_EQ(json_field(json, "baseline_connectivity_metric"), "null");

  std::vector<long> parts;
  {
    std::ifstream f(part);
    for (long p; f >> p;) parts.push_back(p);
  }
  ASSERT_EQ(parts.size(), 12752u);
  std::vector<long> sizes(64, 0);
  for (long p : parts) {
    ASSERT_TRUE(p >= 0 && p < 64) << p;
    ++sizes[p];
  }
  for (long c : sizes) EXPECT_TRUE(c >= 1 && c <= 206) << c;
  std::ifstream f(hgr);
  std::string line;
  std::getline(f, line);
  long metric = 0;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::vector<bool> seen(64, false);
    long distinct = 0;
    for (long v; in >> v;) distinct += !seen[parts[v - 1]], seen[parts[v - 1]] = true;
    if (distinct > 0) metric += distinct - 1;
  }
  EXPECT_EQ(json_field(json, "connectivity_metric"), std::to_string(metric));
}

// A header may ask for more nodes than the machine can hold with a file of a few bytes: the host
// refuses it at its line before sizing any array by it. Run under an address-space limit (where the
// sanitizer's shadow memory allows one), so that the count is refused whatever memory the machine
// has and a host that allocated first would fail fast instead of taking the machine's memory.
TEST(HostCli, AHeaderAskingForMoreNodesThanMemoryIsRefusedAtItsLine) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NEMBRA_TEST_ASAN 1
#endif
#endif
#ifdef NEMBRA_TEST_ASAN
  const std::string limit;
  if (static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE)) >= 64.0 * 4294967295.0)
    GTEST_SKIP() << "this machine could hold the instance";
#else
  const std::string limit = "ulimit -v 4000000; ";  // 4 GB of address space
#endif
  const std::string hgr = ::testing::TempDir() + "host_cli_huge.hgr";
  write_file(hgr, "% a hyperedge of one node among 2^32 - 1\n1 4294967295\n1\n");
  const HostRun r = run_host("--read-hgr " + hgr + " --json", limit);
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find(hgr + ": line 2: the header asks for 4294967295 nodes"), std::string::npos) << r.out;
}

TEST(HostCli, ABadHypergraphFileIsAUsageErrorNamingItsLine) {
  const std::string dir = ::testing::TempDir();
  write_file(dir + "host_cli_weighted.hgr", "% weighted\n2 3 1\n5 1 2\n7 2 3\n");
  write_file(dir + "host_cli_malformed.hgr", "2 3\n1 2\n3 4\n");
  write_file(dir + "host_cli_no_hyperedges.hgr", "% nothing to cut\n0 5\n");
  const struct {
    std::string args;
    std::string says;
  } cases[] = {
      {"--read-hgr " + dir + "host_cli_weighted.hgr",
       dir + "host_cli_weighted.hgr: line 2: weighted hypergraphs (format 1) are not supported"},
      {"--read-hgr " + dir + "host_cli_malformed.hgr", dir + "host_cli_malformed.hgr: line 3: node 4 is outside 1..3"},
      {"--read-hgr " + dir + "host_cli_no_hyperedges.hgr",
       dir + "host_cli_no_hyperedges.hgr: line 2: the header has 0 hyperedges"},
      {"--read-hgr " + dir + "host_cli_none.hgr", "cannot open " + dir + "host_cli_none.hgr"},
      {"--read-hgr " + dir + "host_cli_malformed.hgr --seed 1", "no --track or --seed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const HostRun r = run_host(c.args + " --json");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
}


bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// The names in a folder that begin with `prefix`.
std::vector<std::string> names_starting(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name).rfind(prefix, 0) == 0) out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

// A fresh folder of its own for one test's files.
std::string fresh_dir(const std::string& name) {
  const std::string dir = ::testing::TempDir() + name;
  std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str());
  return dir + "/";
}

// With no LD_LIBRARY_PATH at all the host loads the stand-in driver built beside it; a driver found
// by its names on LD_LIBRARY_PATH is the one used instead.
TEST(HostCli, FindsTheDriverBesideItOrTheOneOnTheLibraryPath) {
  const HostRun plain = run_host("--track num_hyperedges=300 --json", "env -u LD_LIBRARY_PATH ");
  EXPECT_EQ(plain.status, 0) << plain.out;
  EXPECT_EQ(json_field(last_line(plain.out), "valid"), "true") << plain.out;

  const std::string dir = fresh_dir("host_cli_other_driver");
  std::system(("cp '" NEMBRA_DRIVER_FILE "' '" + dir + "libcuda.so'").c_str());
  const HostRun chosen = run_host("--track num_hyperedges=300", "LD_DEBUG=files LD_LIBRARY_PATH=" + dir + " ");
  EXPECT_EQ(chosen.status, 0) << chosen.out;
  EXPECT_NE(chosen.out.find("calling init: " + dir + "libcuda.so\n"), std::string::npos) << chosen.out;
  EXPECT_EQ(chosen.out.find("calling init: " NEMBRA_DRIVER_FILE), std::string::npos) << "both drivers loaded";
}

// A host with no driver beside it and none on the path ends with the library's message and status
// 1 (and its JSON line), not an abort.
TEST(HostCli, WithoutADriverTheHostEndsWithTheMessage) {
  const std::string dir = fresh_dir("host_cli_lone_host");
  std::system(("cp '" NEMBRA_HOST "' '" + dir + "nembra-host'").c_str());
  const HostRun r = run_command(std::string("env -u LD_LIBRARY_PATH ") + NEMBRA_TEST_EMULATOR + "'" + dir +
                                "nembra-host' --track num_hyperedges=100 --json 2>&1");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("Unable to dynamically load the \"cuda\" shared library"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("terminate called"), std::string::npos) << r.out;
  const std::string json = last_line(r.out);
  EXPECT_EQ(json_field(json, "num_hyperedges"), "100") << json;
  EXPECT_EQ(json_field(json, "valid"), "false") << json;
  EXPECT_NE(json_field(json, "error"), "null") << json;
}

// Whatever ends the run, the output paths hold no earlier run's files: they are cleared before any
// work, and written only when complete.
TEST(HostCli, AFailedRunLeavesNoEarlierFileAtTheOutputPaths) {
  const std::string dir = fresh_dir("host_cli_stale");
  const std::string part = dir + "p.part", hgr = dir + "p.hgr";
  const struct {
    const char* args;
    int status;
  } cases[] = {
      {"--fuel 0", 87},
      {"--device-memory-limit 1000", 82},
      {"--hyperparameters '{'", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const HostRun earlier = run_host("--track num_hyperedges=200 --seed 9 --write-partition " + part);
    ASSERT_EQ(earlier.status, 0) << earlier.out;
    ASSERT_TRUE(exists(part));
    const HostRun r = run_host(std::string("--track num_hyperedges=300 --write-partition ") + part + " " + c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_FALSE(exists(part)) << "the earlier partition is still there";
  }
  // The hypergraph file is written before the solve: a run that fails before it has an instance.
  write_file(hgr, "earlier\n");
  const HostRun h = run_host("--track num_hyperedges=300 --kernels /nonexistent.so --write-hgr " + hgr);
  EXPECT_EQ(h.status, 1) << h.out;
  EXPECT_FALSE(exists(hgr)) << "the earlier hypergraph file is still there";
  EXPECT_EQ(names_starting(dir, "p."), std::vector<std::string>{}) << "files left behind";
}

// A write that fails part way (here at the file size limit) leaves no file, neither the partial one
// nor its temporary.
TEST(HostCli, AFailedWriteLeavesNoPartialFile) {
  const std::string dir = fresh_dir("host_cli_partial");
  const struct {
    const char* option;
    const char* file;
  } cases[] = {{"--write-hgr", "x.hgr"}, {"--write-partition", "x.part"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    const HostRun r = run_host("--track num_hyperedges=20000 " + std::string(c.option) + " " + dir + c.file,
                               "ulimit -f 16; ");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("cannot write " + dir + c.file + ": File too large"), std::string::npos) << r.out;
    EXPECT_EQ(names_starting(dir, "x."), std::vector<std::string>{}) << r.out;
  }
}

// A path that cannot take the file is refused before anything is generated or solved.
TEST(HostCli, AnUnwritableOutputPathIsRefusedBeforeTheSolve) {
  const std::string dir = fresh_dir("host_cli_unwritable");
  const struct {
    std::string args;
    std::string says;
  } cases[] = {
      {"--write-partition /nonexistent/p.part", "cannot write /nonexistent/p.part: No such file or directory"},
      {"--write-hgr /nonexistent/p.hgr", "cannot write /nonexistent/p.hgr: No such file or directory"},
      {"--write-partition " + dir, "cannot write " + dir + ": it is a folder"},
      {"--write-hgr /dev/null", "cannot write /dev/null: it is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const HostRun r = run_host("--track num_hyperedges=300 --json " + c.args);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("solve_challenge"), std::string::npos) << "the solve ran: " << r.out;
  }
}

// A decimal seed is its value, however many leading zeros it has; 64 characters are hexadecimal.
TEST(HostCli, ADecimalSeedIsItsValueWhateverItsLength) {
  auto instance = [](const std::string& seed) {
    const HostRun r = run_host("--lib " NEMBRA_SHORT_PARTITION_LIB " --track num_hyperedges=300 --json --seed " + seed);
    EXPECT_EQ(r.status, 1) << r.out;  // the short partition
    const std::string j = last_line(r.out);
    return j.substr(0, j.find(",\"connectivity_metric\""));
  };
  const std::string one = instance("1");
  EXPECT_EQ(instance("000000000000000000001"), one);
  EXPECT_EQ(instance(std::string(40, '0') + "1"), one);
  EXPECT_EQ(instance("01" + std::string(62, '0')), one) << "byte 0 is 1, the rest 0";
  EXPECT_NE(instance(std::string(63, '0') + "1"), one) << "64 characters are the bytes in order";
}

// A kernel library that is not there is a missing file; one that is no library is a bad image. The
// JSON line follows either way.
TEST(HostCli, AMissingKernelLibraryIsFileNotFound) {
  const std::string text = ::testing::TempDir() + "host_cli_not_a_library.so";
  write_file(text, "not a library\n");
  const struct {
    std::string path;
    const char* says;
  } cases[] = {{"/nonexistent.so", "CUDA_ERROR_FILE_NOT_FOUND"}, {text, "CUDA_ERROR_INVALID_IMAGE"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const HostRun r = run_host("--track num_hyperedges=100 --json --kernels " + c.path);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("cannot load the kernel module " + c.path), std::string::npos) << r.out;
    const std::string error = json_field(last_line(r.out), "error");
    EXPECT_NE(error.find(c.says), std::string::npos) << r.out;
  }
}

// A library that cannot be loaded ends the run with 1 and the JSON line saying why.
TEST(HostCli, ALibraryThatCannotBeLoadedStillEndsWithTheJsonLine) {
  const HostRun r = run_host("--lib /nonexistent/libnembra.so --track num_hyperedges=123 --json");
  EXPECT_EQ(r.status, 1) << r.out;
  const std::string json = last_line(r.out);
  EXPECT_EQ(json_field(json, "num_hyperedges"), "123") << json;
  EXPECT_EQ(json_field(json, "num_nodes"), "null") << json;
  EXPECT_NE(json.find("\"error\":\"cannot load /nonexistent/libnembra.so: "), std::string::npos) << json;
}

// A setting of the stand-in driver that is not a whole number in range ends the host with 2 before
// any work, naming the variable and the value; more threads than CPUs are capped with a note.
TEST(HostCli, ABadDriverSettingIsRefusedBeforeAnyWork) {
  const struct {
    const char* env;
    const char* says;
  } cases[] = {
      {"NEMBRA_CPU_DRIVER_THREADS=abc", "NEMBRA_CPU_DRIVER_THREADS='abc' is not a whole number from 1 to 2147483647"},
      {"NEMBRA_CPU_DRIVER_THREADS=", "NEMBRA_CPU_DRIVER_THREADS='' is not"},
      {"NEMBRA_CPU_DRIVER_THREADS=0", "NEMBRA_CPU_DRIVER_THREADS='0' is not"},
      {"NEMBRA_CPU_DRIVER_THREADS=-1", "NEMBRA_CPU_DRIVER_THREADS='-1' is not"},
      {"NEMBRA_CPU_DRIVER_THREADS=4abc", "NEMBRA_CPU_DRIVER_THREADS='4abc' is not"},
      {"OMP_NUM_THREADS=2.5", "OMP_NUM_THREADS='2.5' is not"},
      {"NEMBRA_CPU_DRIVER_CAPACITY=-1",
       "NEMBRA_CPU_DRIVER_CAPACITY='-1' is not a whole number from 0 to 18446744073709551615"},
      {"NEMBRA_CPU_DRIVER_CAPACITY=18446744073709551616", "NEMBRA_CPU_DRIVER_CAPACITY='18446744073709551616' is not"},
      {"NEMBRA_CPU_DRIVER_CAPACITY=abc", "NEMBRA_CPU_DRIVER_CAPACITY='abc' is not"},
      {"NEMBRA_CPU_DRIVER_CAPACITY=1e9", "NEMBRA_CPU_DRIVER_CAPACITY='1e9' is not"},
  };
  const std::string part = ::testing::TempDir() + "host_cli_settings.part";
  write_file(part, "earlier\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    const HostRun r = run_host("--track num_hyperedges=100 --write-partition " + part, std::string(c.env) + " ");
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(r.out.rfind(std::string("nembra-host: ") + c.says, 0), 0u) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "one line only: " << r.out;
    EXPECT_EQ(read_file(part), "earlier\n") << "work began";
  }
  const HostRun many = run_host("--track num_hyperedges=300", "NEMBRA_CPU_DRIVER_THREADS=100000 OMP_NUM_THREADS=x ");
  EXPECT_EQ(many.status, 0) << many.out;
  EXPECT_NE(many.out.find("nembra cpu driver: 100000 threads asked for, more than the "), std::string::npos)
      << many.out;
}

}  // namespace
