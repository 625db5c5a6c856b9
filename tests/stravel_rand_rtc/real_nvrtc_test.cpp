// NVRTC programs against the installed NVRTC, reached through its shim (the installed version
// lacks two of the table's names). Skips when no NVRTC file is installed.
#include <string>
#include <vector>

#include "../stravel_safe/harness.h"
#include "harness.h"
#include "stravel/nvrtc/result.h"
#include "stravel/nvrtc/safe.h"

namespace {

namespace nr = stravel::nvrtc::result;
using stravel::nvrtc::safe::CompileError;
using stravel::nvrtc::safe::CompileSettings;
using stravel::nvrtc::safe::Program;
using stravel::nvrtc::safe::Ptx;

// The installed NVRTC, reached through its shim.
#if VENDOR_SHIMS_BUILT
#define SKIP_WITHOUT_NVRTC() SKIP_WITHOUT_LIBRARY("libnvrtc.so", nvrtc_path)
#else
// GTEST_SKIP returns from the function it is expanded in, so this macro has to stand directly in a
// test body or in SetUp; in a helper it would end only the helper.
#define SKIP_WITHOUT_NVRTC() GTEST_SKIP() << "needs the installed CUDA library libnvrtc.so (not found, so no shim)" NEMBRA_TEST_CUDA_NOTE
#endif

// extern "C" keeps the kernel's name unmangled, which is what lets a test look for ".entry scale("
// in the PTX.
constexpr const char* kKernel =
    "extern \"C\" __global__ void scale(float* x, float a, int n) {\n"
    "  int i = blockIdx.x * blockDim.x + threadIdx.x;\n"
    "  if (i < n) x[i] *= a;\n"
    "}\n";
constexpr const char* kBroken = "extern \"C\" __global__ void broken(float* x) { x[0] = ; }\n";

std::string str(const support::Text& t) { return std::string(t.view()); }
std::string str(std::string_view v) { return std::string(v); }

// The name given here is the one NVRTC quotes in its log, which is why the tests look for
// "kernels.cu(1)".
Program make(const char* source) {
  auto p = Program::create(source, "kernels.cu");
  EXPECT_TRUE(p.ok());
  return p.take();
}

// Leaves the other settings at their defaults, so exactly one option text reaches NVRTC.
CompileSettings for_arch(const char* arch) {
  CompileSettings s;
  s.gpu_architecture = support::Text(arch);
  return s;
}

// Plain strings let googletest compare the whole list at once and print it when it differs.
std::vector<std::string> options_of(const CompileError& e) {
  std::vector<std::string> out;
  for (const support::Text& t : e.options()) out.push_back(str(t));
  return out;
}

class RealNvrtc : public stravel_safe_test::DriverTest {
 protected:
  void SetUp() override {
    // A skip returns from SetUp at once, so the base set-up does not run, and googletest then
    // leaves out the test body.
    SKIP_WITHOUT_NVRTC();
    DriverTest::SetUp();
  }
};

TEST_F(RealNvrtc, CompilesAKernelToPtxTheStandInDriverRefuses) {
  auto r = Program::compile(make(kKernel), for_arch("compute_80"));
  ASSERT_TRUE(r.ok()) << str(r.error().to_text());
  Ptx ptx = r.take();
  ASSERT_EQ(ptx.tag, Ptx::Compiled);
  ASSERT_GT(ptx.len, 0u);
  EXPECT_EQ(ptx.ptr[ptx.len - 1], 0) << "NVRTC's terminating NUL is kept";
  // The text must be taken before ptx is moved into load_module below; the file and the source
  // form are both made from it.
  std::string text = str(ptx.to_src());
  // to_src drops the terminating NUL and nothing more, so its size is one less than the length of
  // the compiled bytes.
  EXPECT_EQ(text.size(), ptx.len - 1);
  EXPECT_EQ(text.find('\0'), std::string::npos);
  EXPECT_EQ(text.rfind("//", 0), 0u) << text.substr(0, 80);
  EXPECT_NE(text.find(".version "), std::string::npos);
  EXPECT_NE(text.find(".target sm_80"), std::string::npos);
  EXPECT_NE(text.find(".entry scale("), std::string::npos);

  // The stand-in driver runs kernel modules of its own image format only: PTX text is an invalid
  // image for it, whichever form carries it.
  std::string path = "/tmp/nembra_rtc_" + std::to_string(getpid()) + ".ptx";
  // The process id in the name keeps two runs at the same time from writing each other's file.
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  // Taken before the three loads, so the last check can show that a refused image leaves no module
  // behind in the driver.
  const auto before = counts().modules;
  auto compiled = ctx->load_module(std::move(ptx));
  auto source = ctx->load_module(Ptx::source(text));
  auto file = ctx->load_module(Ptx::file_path(path));
  // The file may go only now, after the load that reads it through its path.
  std::remove(path.c_str());
  for (auto* m : {&compiled, &source, &file}) {
    ASSERT_TRUE(m->is_err());
    EXPECT_EQ(m->error().code, 200u) << "CUDA_ERROR_INVALID_IMAGE";
  }
  EXPECT_STREQ(nembra_cpu_driver_last_load_error(), "missing first line");
  EXPECT_EQ(counts().modules, before);
}

TEST_F(RealNvrtc, ASyntaxErrorGivesTheCodeTheOptionsAndTheLog) {
  auto r = Program::compile(make(kBroken), for_arch("compute_80"));
  ASSERT_TRUE(r.is_err());
  const CompileError& e = r.error();
  EXPECT_EQ(e.kind(), CompileError::Kind::Compile);
  EXPECT_EQ(e.nvrtc().code, 6u);
  EXPECT_EQ(options_of(e), std::vector<std::string>{"--gpu-architecture=compute_80"});
  EXPECT_NE(e.log().find("kernels.cu(1)"), std::string_view::npos) << str(e.log());
  EXPECT_NE(e.log().find("expected an expression"), std::string_view::npos) << str(e.log());
  // The error's log carries no NUL, although the result layer returns it with one, as the last
  // test here shows.
  EXPECT_EQ(e.log().find('\0'), std::string_view::npos);
  support::Text debug;
  e.debug_fmt(debug);
  EXPECT_EQ(str(e.to_text()), str(debug));
  // Looking for the text at position 0 only tests how the output begins; what follows is NVRTC's
  // own wording and is left open.
  EXPECT_EQ(str(debug).rfind("CompileError { nvrtc: NvrtcError(NVRTC_ERROR_COMPILATION), options: "
                             "[\"--gpu-architecture=compute_80\"], log: \"kernels.cu(1): ",
                             0),
            0u)
      << str(debug);
}

// The kernel itself is valid, so the failure can come only from the option. The extra option is
// passed on as written and NVRTC is the one to refuse it.
TEST_F(RealNvrtc, AnUnknownOptionIsRefusedWithNvrtcsOwnLog) {
  CompileSettings s;
  s.extra_options.push(support::Text("--no-such-option"));
  auto r = Program::compile(make(kKernel), std::move(s));
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(str(r.error().nvrtc().to_text()), "NvrtcError(NVRTC_ERROR_INVALID_OPTION)");
  EXPECT_NE(r.error().log().find("--no-such-option"), std::string_view::npos) << str(r.error().log());
}

// The option texts in their fixed order, as NVRTC received them: a broken source makes every
// case fail with the compile error (not an option error), which lists what was passed.
struct SettingsCase {
  // set changes a fresh CompileSettings, so an unset field stays absent, and want lists the texts
  // in the order they are passed.
  const char* name;
  std::function<void(CompileSettings&)> set;
  std::vector<std::string> want;
};

TEST_F(RealNvrtc, SettingsBecomeOptionTextsInTheirFixedOrder) {
  auto texts = [](std::initializer_list<const char*> l) {
    support::Vec<support::Text> v;
    for (const char* t : l) v.push(support::Text(t));
    return v;
  };
  // An absent value and a zero or false one differ: maxrregcount = 0 still gives --maxrregcount=0.
  // force_fmad works the other way: true adds a further --fmad=true after the one from fmad, even
  // after --fmad=false, and false adds nothing.
  const SettingsCase cases[] = {
      {"Nothing", [](CompileSettings&) {}, {}},
      {"FtzFalse", [](CompileSettings& s) { s.ftz = false; }, {"--ftz=false"}},
      {"PrecSqrt", [](CompileSettings& s) { s.prec_sqrt = true; }, {"--prec-sqrt=true"}},
      {"PrecDiv", [](CompileSettings& s) { s.prec_div = false; }, {"--prec-div=false"}},
      {"Fmad", [](CompileSettings& s) { s.fmad = true; }, {"--fmad=true"}},
      {"FmadFalseForced", [](CompileSettings& s) { s.fmad = false; s.force_fmad = true; },
       {"--fmad=false", "--fmad=true"}},
      {"ForceFmadFalse", [](CompileSettings& s) { s.force_fmad = false; }, {}},
      {"MaxRegisterCountZero", [](CompileSettings& s) { s.maxrregcount = 0; }, {"--maxrregcount=0"}},
      {"Everything",
       [&](CompileSettings& s) {
         // The fields are set in another order than the texts come out, so the order cannot stem
         // from the assignments. The extra options are set first and still come last, and within
         // each list the given order is kept: /tmp/b stays before /tmp/a.
         s.extra_options = texts({"-DA=1", "--std=c++17"});
         s.gpu_architecture = support::Text("compute_80");
         s.include_paths = texts({"/tmp/b", "/tmp/a"});
         s.maxrregcount = 64;
         s.force_fmad = true;
         s.fmad = true;
         s.prec_div = true;
         s.prec_sqrt = false;
         s.ftz = true;
       },
       {"--ftz=true", "--prec-sqrt=false", "--prec-div=true", "--fmad=true", "--fmad=true", "--maxrregcount=64",
        "--include-path=/tmp/b", "--include-path=/tmp/a", "--gpu-architecture=compute_80", "-DA=1",
        "--std=c++17"}},
  };
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.name);
    CompileSettings s;
    c.set(s);
    auto r = Program::compile(make(kBroken), std::move(s));
    ASSERT_TRUE(r.is_err());
    // Code 6 means that NVRTC accepted the options and went on to the source; a refused option
    // would give a different code.
    EXPECT_EQ(r.error().nvrtc().code, 6u) << str(r.error().to_text());
    EXPECT_EQ(options_of(r.error()), c.want);
  }
}

TEST(RealNvrtcResult, DestroyingANullProgramIsRefused) {
  // These tests use no fixture and no context, so each makes the check for the library itself.
  SKIP_WITHOUT_NVRTC();
  auto r = nr::destroy_program(nullptr);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(str(r.error().to_text()), "NvrtcError(NVRTC_ERROR_INVALID_PROGRAM)");
  auto log = nr::get_program_log(nullptr);
  ASSERT_TRUE(log.is_err());
  EXPECT_EQ(log.error().code, 4u);
}

TEST(RealNvrtcResult, TheLogKeepsNvrtcsTerminatingNul) {
  SKIP_WITHOUT_NVRTC();
  // Creation accepts a null name. The result layer hands out a bare handle, so the test has to
  // destroy the program itself at the end.
  auto h = nr::create_program(kKernel, nullptr);
  ASSERT_TRUE(h.ok());
  auto log = nr::get_program_log(h.value());
  ASSERT_TRUE(log.ok());
  ASSERT_EQ(log.value().size(), 1u) << "an uncompiled program's log is the NUL alone";
  EXPECT_EQ(log.value()[0], 0);
  EXPECT_TRUE(nr::destroy_program(h.value()).ok());
}

}  // namespace
