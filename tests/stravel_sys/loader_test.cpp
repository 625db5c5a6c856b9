// The search for the driver file, the one-time cell and the binding rule, each in a child process
// whose LD_LIBRARY_PATH offers only a directory the test prepared.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "stravel/lib.h"

namespace {

const char* const kCudaCandidates[] = {
    "libcuda.so",       "libcuda64.so",       "libcuda64_12.so", "libcuda64_126.so", "libcuda64_126_0.so",
    "libcuda64_120_6.so", "libcuda64_10.so",  "libcuda64_120_0.so", "libcuda64_9.so", "libcuda.so.12",
    "libcuda.so.11",    "libcuda.so.10",      "libcuda.so.1",
};

std::vector<std::string> all_candidates() {
  std::vector<std::string> out;
  for (const char* base : {"cuda", "nvcuda"})
    for (const char* c : kCudaCandidates) out.push_back("lib" + std::string(base) + std::string(c).substr(7));
  return out;
}

std::vector<std::string> cuda_candidates() {
  std::vector<std::string> all = all_candidates();
  all.resize(13);
  return all;
}

struct ProbeRun {
  std::string out, err;
  int status;
};

// A fresh empty directory for one test, removed with everything in it at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = ::testing::TempDir() + "stravel_sys_XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    const char* d = mkdtemp(buf.data());
    EXPECT_NE(d, nullptr);
    path_ = d ? d : "";
  }
  ~ScratchDir() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  operator std::string() const { return path_; }

 private:
  std::string path_;
};

void link_as(const std::string& target, const std::string& dir, const std::string& name) {
  ASSERT_EQ(symlink(target.c_str(), (dir + "/" + name).c_str()), 0);
}

ProbeRun probe(const std::string& dir, const std::string& args) {
  std::string err_file = dir + "/.stderr";
  std::string cmd = "LD_LIBRARY_PATH='" + dir + "' " NEMBRA_TEST_EMULATOR + STRAVEL_PROBE + " " + args + " 2>'" + err_file + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ProbeRun r{};
  char buf[4096];
  while (p && std::fgets(buf, sizeof buf, p)) r.out += buf;
  r.status = p ? pclose(p) : -1;
  std::ifstream e(err_file);
  std::stringstream ss;
  ss << e.rdbuf();
  r.err = ss.str();
  return r;
}

std::string opens_of(const std::vector<std::string>& names, const char* result_of_last) {
  std::string s;
  for (std::size_t i = 0; i < names.size(); ++i)
    s += "open " + names[i] + (i + 1 == names.size() ? result_of_last : " miss") + " mode=1\n";
  return s;
}

std::string no_library_report() {
  std::string list;
  for (const std::string& c : all_candidates()) list += (list.empty() ? "\"" : ", \"") + c + "\"";
  return "\nthread '<unnamed>' panicked at stravel/src/lib:106:5:\nUnable to dynamically load the \"cuda\" shared "
         "library - searched for library names: [" +
         list +
         "]. Ensure that `LD_LIBRARY_PATH` has the correct path to the installed library. If the shared library "
         "is present on the system under a different name than one of those listed above, please open a ticket on "
         "the stravel issue tracker with the name of the file, so that it can be added to the search.\n";
}

TEST(LibNameCandidates, ThirteenNamesInTheFixedOrder) {
  support::Vec<support::Text> c = stravel::get_lib_name_candidates("cuda");
  ASSERT_EQ(c.size(), 13u);
  for (std::size_t i = 0; i < 13; ++i) EXPECT_EQ(c[i].view(), kCudaCandidates[i]) << i;
  support::Vec<support::Text> lt = stravel::get_lib_name_candidates("cublasLt");
  EXPECT_EQ(lt[5].view(), "libcublasLt64_120_6.so");
  EXPECT_EQ(lt[12].view(), "libcublasLt.so.1");
}

TEST(DriverSearch, NoDriverFaultsNamingCudaAndAll26CandidatesAndSearchesAgain) {
  ScratchDir scratch;
  std::string dir = scratch;
  ProbeRun r = probe(dir, "calls 2");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string each = "fault\n" + opens_of(all_candidates(), " miss") + "opens 26 closes 0\n";
  EXPECT_EQ(r.out, each + each + "mapped-stub 0 mapped-driver 0\n");
  // One report per call, each a single message line that names only "cuda".
  EXPECT_EQ(r.err, no_library_report() + no_library_report());
}

TEST(DriverSearch, FaultedSearchIsRetriedAndBindsOnceTheFileAppears) {
  ScratchDir scratch;
  std::string dir = scratch;
  ProbeRun r = probe(dir, std::string("provide ") + CPU_DRIVER_FILE + " " + dir);
  ASSERT_EQ(r.status, 0) << r.err;
  // The stand-in answers cuDriverGetVersion before cuInit.
  EXPECT_EQ(r.out.substr(0, r.out.find("open")), "fault\nstatus 0\n");
  std::vector<std::string> thirteen = cuda_candidates();
  EXPECT_NE(r.out.find(opens_of(all_candidates(), " miss") + opens_of(thirteen, " ok")), std::string::npos) << r.out;
}

TEST(DriverSearch, OnlyTheVersionedFileBindsAfterTwelveSilentMisses) {
  ScratchDir scratch;
  std::string dir = scratch;
  link_as(CPU_DRIVER_FILE, dir, "libcuda.so.1");
  ProbeRun r = probe(dir, "calls 2");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> thirteen = cuda_candidates();
  // The second call opens nothing: the table is complete.
  EXPECT_EQ(r.out, "status 0\n" + opens_of(thirteen, " ok") + "opens 13 closes 0\nstatus 0\nopens 0 closes 0\n" +
                       "mapped-stub 0 mapped-driver 1\n");
  EXPECT_EQ(r.err, "");
}

TEST(DriverSearch, MissingEntryPointFaultsForTheFirstInSlotOrderClosesTheFileAndTriesNoOther) {
  ScratchDir scratch;
  std::string dir = scratch;
  link_as(STUB_MISSING, dir, "libcuda.so");  // lacks cuCtxCreate_v4 (slot 15) and cuMemAlloc_v2 (245)
  link_as(CPU_DRIVER_FILE, dir, "libcuda.so.1");
  ProbeRun r = probe(dir, "calls 2");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string each = "fault\nopen libcuda.so ok mode=1\nopens 1 closes 1\n";
  EXPECT_EQ(r.out, each + each + "mapped-stub 0 mapped-driver 0\n");
  std::string report = "\nthread '<unnamed>' panicked at stravel/src/driver/sys/mod:19247:18:\nExpected symbol in "
                       "library: DlSym { desc: \"" +
                       dir + "/libcuda.so: undefined symbol: cuCtxCreate_v4\" }\n";
  EXPECT_EQ(r.err, report + report);
}

TEST(DriverSearch, TwoThreadsMakingTheFirstCallOpenTheLibraryOnce) {
  ScratchDir scratch;
  std::string dir = scratch;
  link_as(CPU_DRIVER_FILE, dir, "libcuda.so.1");
  ProbeRun r = probe(dir, "threads");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> thirteen = cuda_candidates();
  EXPECT_EQ(r.out, "status 0\nstatus 0\n" + opens_of(thirteen, " ok") + "opens 13 closes 0\nstatus 0\nopens 0 closes 0\n");
}

TEST(NullSlot, TableCompletesButTheSlotIsNeverCalled) {
  ScratchDir scratch;
  std::string dir = scratch;
  link_as(STUB_NULL, dir, "libcuda.so");  // cuDriverGetVersion (slot 77) at address 0, no loader error
  const std::string report_head = "\nthread '<unnamed>' panicked at stravel/src/driver/sys/mod:19657:18:\n"
                                  "Expected symbol in library: DlSym { desc: \"cuDriverGetVersion";
  ProbeRun reader = probe(dir, "null-reader");
  ASSERT_EQ(reader.status, 0) << reader.err;
  EXPECT_EQ(reader.out, "complete library=1 slot-null=1\nfault\n");
  EXPECT_EQ(reader.err.rfind(report_head, 0), 0u) << reader.err;

  ProbeRun binding = probe(dir, "null-binding");
  ASSERT_EQ(binding.status, 0) << binding.err;
  EXPECT_EQ(binding.out, "fault\n");
  EXPECT_EQ(binding.err.rfind(report_head, 0), 0u) << binding.err;
}

TEST(VendorCells, CuRandAndNvrtcBindInlineAndFaultAtTheirOwnLines) {
  struct Case {
    const char* scenario;
    const char* stub;
    const char* file;     // the name the stub is offered under
    const char* missing;  // first missing name in slot order
    const char* at;
  };
  const Case cases[] = {
      {"nvrtc", STUB_NVRTC, "libnvrtc.so", "nvrtcGetPTX", "stravel/src/nvrtc/sys/mod:637:18"},
      {"curand", STUB_CURAND, "libcurand.so", "curandGetVersion", "stravel/src/curand/sys/mod:672:18"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    ScratchDir scratch;
  std::string dir = scratch;
    link_as(c.stub, dir, c.file);
    ProbeRun r = probe(dir, c.scenario);
    ASSERT_EQ(r.status, 0) << r.err;
    // Searched from the first candidate each time, up to the stub, which is closed after the fault.
    support::Vec<support::Text> names = stravel::get_lib_name_candidates(c.scenario);
    std::vector<std::string> tried;
    for (const support::Text& n : names) {
      tried.push_back(std::string(n.view()));
      if (n.view() == c.file) break;
    }
    std::string each = "fault\n" + opens_of(tried, " ok") + "opens " + std::to_string(tried.size()) + " closes 1\n";
    EXPECT_EQ(r.out, each + each);
    std::string report = std::string("\nthread '<unnamed>' panicked at ") + c.at +
                         ":\nExpected symbol in library: DlSym { desc: \"" + dir + "/" + c.file +
                         ": undefined symbol: " + c.missing + "\" }\n";
    EXPECT_EQ(r.err, report + report);
  }
}

TEST(VendorCells, DriverFaultLeavesTheCuRandCellAlone) {
  if (dlopen("libcurand.so", RTLD_LAZY) == nullptr) GTEST_SKIP() << "no cuRAND library installed" NEMBRA_TEST_CUDA_NOTE;
  ScratchDir scratch;
  std::string dir = scratch;
  ProbeRun r = probe(dir, "curand-after-driver-fault");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "fault\ncurand complete 1\nfault\n");
}

}  // namespace
