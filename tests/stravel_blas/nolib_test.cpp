// The two handles when their vendor library cannot be found (the loader seam refuses every cuBLAS
// and cuBLASLt file; the CPU stand-in driver opens as usual): the loader's fault unwinds through
// the handle's creation, which gives the stream reference back on the way.
#include <dlfcn.h>

#include <cstring>

#include "../stravel_safe/harness.h"
#include "stravel/cublas/safe.h"
#include "stravel/cublaslt/safe.h"
#include "stravel/lib.h"

namespace stravel_safe_test {
namespace {

char kNotHere[] = "no such file";
bool g_refused = false;
void* open_refusing(const char* file, int mode) {
  if (std::strncmp(file, "libcublas", 9) == 0) {
    g_refused = true;
    return nullptr;
  }
  g_refused = false;
  return ::dlopen(file, mode);
}
char* error_refusing() { return g_refused ? kNotHere : ::dlerror(); }
const bool kSeam = (stravel::loader::set_seam(stravel::loader::Seam{&open_refusing, &::dlsym, &error_refusing,
                                                                     &::dlclose}),
                    true);

// Runs `f`, which must fault; gives back what it wrote to standard error.
template <class F>
std::string expect_fault(F&& f) {
  std::fflush(stderr);
  char path[] = "/tmp/stravel_blas_nolib_XXXXXX";
  int fd = mkstemp(path);
  int saved = dup(2);
  dup2(fd, 2);
  bool faulted = false;
  try {
    f();
  } catch (support::Fault& fault) {
    support::fault_caught(fault);
    faulted = true;
  }
  dup2(saved, 2);
  close(saved);
  std::string out;
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fd);
  unlink(path);
  EXPECT_TRUE(faulted);
  return out;
}

TEST_F(DriverTest, HandlesWithoutTheirLibraryFaultAndGiveTheStreamBack) {
  struct Case {
    const char* base;
    std::function<void(StreamRef)> create;
    std::uint64_t charge;  // cuBLAS charges before it looks at its table
  };
  const std::vector<Case> cases = {
      {"cublas", [](StreamRef s) { auto b = stravel::cublas::safe::CudaBlas::create(std::move(s)); }, 5},
      {"cublasLt", [](StreamRef s) { auto b = stravel::cublaslt::safe::CudaBlasLT::create(std::move(s)); }, 0},
  };
  StreamRef s = ctx->new_stream().take();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    const std::uint64_t fuel0 = __stravel_fuel_used;
    std::string report = expect_fault([&] { c.create(s.clone()); });
    EXPECT_NE(report.find("Unable to dynamically load the \"" + std::string(c.base) + "\" shared library"),
              std::string::npos)
        << report;
    EXPECT_EQ(s->strong.load(), 1u);
    EXPECT_EQ(__stravel_fuel_used - fuel0, c.charge);
    EXPECT_EQ(counts().allocations, 0u);
  }
}

}  // namespace
}  // namespace stravel_safe_test
