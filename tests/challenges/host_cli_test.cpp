// The host CLI's instance options, run as a child process: the track and seed forms, the JSON
// summary line, the hypergraph file written and read, and the partition file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Holds what one child run left behind: `status` is the exit code, or -1 when the child could not
// be started or did not exit normally, and `out` is standard output and standard error mixed in
// one text.
struct HostRun {
  int status;
  std::string out;
};

// Runs the host through the shell and waits for it. `args` is pasted in unescaped, so callers
// quote values for the shell themselves. `env` is joined to the command with nothing between, so
// it must bring its own trailing space or "; ".
HostRun run_host(const std::string& args, const std::string& env = "") {
  const std::string cmd = env + NEMBRA_TEST_EMULATOR + NEMBRA_HOST + " " + args + " 2>&1";
  HostRun r{0, {}};
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return HostRun{-1, {}};
  // Reading to end of file before `pclose` matters: a child with more output than the pipe holds
  // would otherwise block or lose its reader. Appending by count also keeps NUL bytes in the
  // output.
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = pclose(p);
  // `pclose` gives a wait status, not an exit code, so it has to be decoded before tests can
  // compare it with 0, 1, 2, 82 or 87.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Reads the bytes unchanged. A file that cannot be opened yields an empty string rather than an
// error, so a caller comparing two files needs to know that they have content.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream text;
  text << f.rdbuf();
  return text.str();
}

// Replaces whatever the file held. The stream is closed when the function returns, so a host
// started afterwards sees the whole text.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

// The value of a key of the JSON line, as written.
std::string json_field(const std::string& json, const std::string& key) {
  // The value starts after the key, its two quotes and the colon: for `num_parts` that is 9 + 3 =
  // 12 characters on. It ends at the first comma or closing brace, so this suits numbers, booleans
  // and null, but not a string containing either character. A missing key gives a text that equals
  // no JSON value.
  const std::size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return "<missing>";
  const std::size_t start = at + key.size() + 3;
  return json.substr(start, json.find_first_of(",}", start) - start);
}

// Trailing line ends are skipped first, so "a\nb\n\n" gives "b". Text with no line end before its
// last character is returned from its start, and text that is empty or only line ends gives "".
std::string last_line(const std::string& s) {
  std::size_t end = s.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  std::size_t start = s.rfind('\n', end);
  return s.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start == std::string::npos ? 0 : start + 1));
}

TEST(HostCli, BadTrackOrSeedIsAUsageError) {
  // The two long numbers are the first values out of range: 4294967296 is 2^32 and
  // 18446744073709551616 is 2^64. The other rows cover an unknown key, trailing characters, a
  // repeated key, a missing value and a hexadecimal prefix.
  const struct {
    const char* args;
    const char* says;
  } cases[] = {
      {"--track num_edges=5", "unknown track key 'num_edges'"},
      {"--track num_hyperedges=12x", "invalid value for num_hyperedges"},
      {"--track num_hyperedges=4294967296", "invalid value for num_hyperedges"},
      {"--track num_hyperedges=5,num_hyperedges=6", "given twice"},
      {"--track num_hyperedges", "expected key=value"},
      {"--seed 0x10", "invalid seed"},
      {"--seed 18446744073709551616", "invalid seed"},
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
  // Keys listed with a value pin that value too; the others need only be present, since their
  // figures depend on the instance or on timing.
  for (const char* key : {"\"num_hyperedges\":500,", "\"num_nodes\":", "\"num_pins\":", "\"num_parts\":64,",
                          "\"max_part_size\":", "\"baseline_connectivity_metric\":",
                          "\"round_robin_connectivity_metric\":", "\"connectivity_metric\":", "\"valid\":true",
                          "\"error\":null", "\"generate_ms\":", "\"solve_ms\":"})
    EXPECT_NE(json.find(key), std::string::npos) << key << " in " << json;
  EXPECT_EQ(json.front(), '{');
  EXPECT_EQ(json.back(), '}');
  // 258 placed little-endian: bytes 02 01 00 ...
  const HostRun b = run_host("--track num_hyperedges=500 --seed 0201" + std::string(60, '0') + " --json");
  ASSERT_EQ(b.status, 0) << b.out;
  // The two times differ from run to run, so only the text before `generate_ms` is compared. That
  // still includes the metrics, so both seed forms must lead to the same solve result as well as
  // the same instance.
  auto instance_part = [](const std::string& j) { return j.substr(0, j.find(",\"generate_ms\"")); };
  EXPECT_EQ(instance_part(last_line(b.out)), instance_part(json));

  std::ifstream f(hgr);
  std::string first;
  std::getline(f, first);
  // 12 is the length of the quoted key with its colon, so `nodes` starts at the first digit; the
  // 11 used for `num_pins` below is found the same way.
  const std::size_t nodes_at = json.find("\"num_nodes\":") + 12;
  const std::string nodes = json.substr(nodes_at, json.find(',', nodes_at) - nodes_at);
  EXPECT_EQ(first, "500 " + nodes);
  std::size_t lines = 0, pins = 0;
  long nodes_n = std::stol(nodes);
  // The header was already taken by the `getline` above, so `lines` counts hyperedges and `pins`
  // counts every node number on them. Node numbers in the file start at 1, hence the range 1 to
  // `nodes_n`.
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
  // The JSON must carry the judge's message with this instance's own counts: with 450 nodes it
  // would read "Expected: 450, Actual: 449". The metric is null because an invalid partition has
  // no score.
  EXPECT_NE(json.find("\"connectivity_metric\":null,\"valid\":false,\"error\":\"Invalid number of partitions. "
                      "Expected: " + nodes + ", Actual: " + std::to_string(n - 1) + "\","),
            std::string::npos)
      << json;
  EXPECT_EQ(json.find("\"round_robin_connectivity_metric\":null"), std::string::npos) << "the first one is valid";
}

TEST(HostCli, TheInstanceDoesNotDependOnTheNumberOfThreads) {
  std::string files[2];
  const char* threads[2] = {"1", "7"};
  for (int i = 0; i < 2; ++i) {
    files[i] = ::testing::TempDir() + "host_cli_threads_" + threads[i] + ".hgr";
    const HostRun r = run_host("--lib " NEMBRA_SHORT_PARTITION_LIB " --track num_hyperedges=20000 --seed 5 --write-hgr " +
                                   files[i],
                               std::string("OMP_NUM_THREADS=") + threads[i] + " ");
    // The exit status is not checked here, because this library's last partition is invalid and
    // the host reports that as a failure. The printed hyperedge count shows that the instance was
    // made.
    EXPECT_NE(r.out.find("num_hyperedges 20000"), std::string::npos) << r.out;
  }
  const std::string one = read_file(files[0]);
  // With a line for each of the 20000 hyperedges plus a header, the file must exceed 20000 bytes.
  // Without this check two unreadable files would compare equal as empty strings.
  EXPECT_GT(one.size(), 20000u);
  // The comparison is done inside `EXPECT_TRUE` so that a failure prints the short message instead
  // of two whole files.
  EXPECT_TRUE(one == read_file(files[1])) << "the hypergraph files differ";
}

TEST(HostCli, BadCallOptionValuesAreUsageErrors) {
  const std::string text = ::testing::TempDir() + "host_cli_options.json";
  write_file(text, "{}");
  // The fuel is a signed 64-bit number in plain decimal, so a minus sign alone is not a fault. The
  // last two values lie one above the largest and one below the smallest that fit.
  const char* const bad_fuel[] = {" 5", "+5", "5 ", "", "-", "--5", "0x10", "1e3", "9223372036854775808",
                                  "-9223372036854775809"};
  // The memory limit is unsigned, so "-1" is refused here although it is a valid fuel; the last
  // value is 2^64, one past the largest.
  const char* const bad_limit[] = {"-1", "+1", "1e6", "", " 1", "18446744073709551616"};
  struct Case {
    std::string args;
    std::string says;
  };
  std::vector<Case> cases;
  // The single quotes keep blanks and the empty string as one argument; without them the shell
  // would strip " 5" to "5" and drop "" altogether.
  for (const char* v : bad_fuel) cases.push_back({"--fuel '" + std::string(v) + "'", "invalid value for --fuel"});
  for (const char* v : bad_limit)
    cases.push_back({"--device-memory-limit '" + std::string(v) + "'", "invalid value for --device-memory-limit"});
  cases.push_back({"--hyperparameters-file " + text + ".none", "--hyperparameters-file: cannot open " + text + ".none"});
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
  // -1 marks that no run has been measured yet, so the first case only sets the figure that later
  // ones must match.
  long long spent = -1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fuel);
    const HostRun r = run_host(std::string("--help-text --fuel ") + c.fuel);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::size_t at = r.out.find("\nfuel_remaining: ");
    ASSERT_NE(at, std::string::npos) << r.out;
    // 17 is the length of the label with its leading line end and trailing space. Budget minus
    // remainder gives the fuel used, so a budget altered on its way in would show up as a
    // different figure.
    const long long used = c.budget - std::stoll(r.out.substr(at + 17));
    EXPECT_GT(used, 0);
    if (spent >= 0) EXPECT_EQ(used, spent);
    spent = used;
  }
}

// The budget goes into the library as given, the most negative one included: the first flush
// ends the process.
TEST(HostCli, AnySpentBudgetEndsTheCallWith87) {
  // Zero and both negative values count as already spent. They are valid options, so the run must
  // get past option checking and end with 87, not with the usage status 2.
  for (const char* fuel : {"0", "-1", "-9223372036854775808"}) {
    SCOPED_TRACE(fuel);
    const HostRun r = run_host(std::string("--track num_hyperedges=100 --fuel ") + fuel);
    EXPECT_EQ(r.status, 87) << r.out;
    EXPECT_NE(r.out.find("\nRuntime signature: "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("valid:"), std::string::npos) << "the solve ran: " << r.out;
  }
}

TEST(HostCli, ADeviceMemoryLimitPassedEndsTheCallWith82) {
  // Both runs use the same instance, so the limit alone accounts for the different outcome.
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
  // The explicit length is needed because building the string from the literal alone would stop at
  // the NUL. That NUL is the ninth byte, which is the column the expected error names.
  write_file(dir + "host_cli_nul.json", std::string("{\"a\": \"x\0y\"}", 13));
  write_file(dir + "host_cli_latin.json", "{\"refinement\": 60, \"\xff\xfe\": 1}");
  // Leading spaces mean nothing in JSON, so they only add size. The setting comes after them, so
  // finding 55 in the output shows that the end of the text arrived.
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
  const HostRun a = run_host("--lib " NEMBRA_SHORT_PARTITION_LIB " --track num_hyperedges=700 --seed 3 --json --write-hgr " + hgr);
  const HostRun b = run_host("--lib " NEMBRA_SHORT_PARTITION_LIB " --read-hgr " + hgr + " --json --write-hgr " + again +
                             " --write-partition " + part);
  // Status 1 rather than 2 shows that the file was read and the run reached judging.
  EXPECT_EQ(b.status, 1) << "the short partition is invalid: " << b.out;
  const std::string ja = last_line(a.out), jb = last_line(b.out);
  for (const char* key : {"num_hyperedges", "num_nodes", "num_pins", "num_parts", "max_part_size",
                          "round_robin_connectivity_metric"})
    EXPECT_EQ(json_field(jb, key), json_field(ja, key)) << key;
  EXPECT_NE(json_field(ja, "baseline_connectivity_metric"), "null");
  EXPECT_EQ(json_field(jb, "baseline_connectivity_metric"), "null");
  EXPECT_NE(b.out.find("baseline_connectivity_metric: none"), std::string::npos) << b.out;
  // Writing out what was read must reproduce the first file byte for byte, which also covers the
  // order of hyperedges and of the pins within them.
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
  // This must hold before the scoring below, which indexes `parts` by the node numbers of the
  // circuit file.
  ASSERT_EQ(parts.size(), 12752u);
  std::vector<long> sizes(64, 0);
  for (long p : parts) {
    // An assertion, not an expectation, because `p` is used as an index into `sizes` on the next
    // line.
    ASSERT_TRUE(p >= 0 && p < 64) << p;
    ++sizes[p];
  }
  // The lower bound matters too: each of the 64 parts must hold at least one node.
  for (long c : sizes) EXPECT_TRUE(c >= 1 && c <= 206) << c;
  std::ifstream f(hgr);
  std::string line;
  // The first line is dropped as the header, so this scoring relies on the circuit file having no
  // comment line ahead of it.
  std::getline(f, line);
  long metric = 0;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::vector<bool> seen(64, false);
    long distinct = 0;
    // The comma operator runs left to right: a part is counted if not yet seen and only then
    // marked. Pins in parts 3, 3 and 7 give `distinct` 2, so the hyperedge adds 1 to the metric.
    // Node numbers start at 1, hence `v - 1`.
    for (long v; in >> v;) distinct += !seen[parts[v - 1]], seen[parts[v - 1]] = true;
    // A line without pins has no parts, and without this test it would lower the metric by one.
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
  // The sanitizer reserves far more address space than such a limit would allow, so no limit is
  // set. The test is skipped instead where physical memory reaches 64 bytes for each of the
  // 4294967295 nodes, about 275 GB.
  const std::string limit;
  if (static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE)) >= 64.0 * 4294967295.0)
    GTEST_SKIP() << "this machine could hold the instance";
#else
  // `ulimit -v` counts in units of 1024 bytes. The semicolon makes it a command of the same shell,
  // whose limit the host then inherits.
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
  // The third header number is the format, and 1 means that each hyperedge line begins with a
  // weight. Read as unweighted, the 5 and 7 would be taken for nodes.
  write_file(dir + "host_cli_weighted.hgr", "% weighted\n2 3 1\n5 1 2\n7 2 3\n");
  write_file(dir + "host_cli_malformed.hgr", "2 3\n1 2\n3 4\n");
  // The last row names a malformed file as well as a seed, yet expects the message about the
  // options.
  const struct {
    std::string args;
    std::string says;
  } cases[] = {
      {"--read-hgr " + dir + "host_cli_weighted.hgr",
       dir + "host_cli_weighted.hgr: line 2: weighted hypergraphs (format 1) are not supported"},
      {"--read-hgr " + dir + "host_cli_malformed.hgr", dir + "host_cli_malformed.hgr: line 3: node 4 is outside 1..3"},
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

}  // namespace
