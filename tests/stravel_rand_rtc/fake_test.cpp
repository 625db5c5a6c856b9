// CudaRng and NVRTC programs over the generated cuRAND and NVRTC fakes with recording overrides
// (the paths a real library cannot show here), with the stand-in driver underneath.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../stravel_safe/harness.h"
#include "recording_fakes.h"
#include "stravel/curand/safe.h"
#include "stravel/nvrtc/safe.h"

namespace {

using stravel::curand::safe::CudaRng;
using stravel::driver::safe::StreamRef;
using stravel::nvrtc::safe::CompileError;
using stravel::nvrtc::safe::CompileSettings;
using stravel::nvrtc::safe::Program;
using stravel::nvrtc::safe::Ptx;
using stravel_safe_test::ChildResult;
using stravel_safe_test::fault_in_child;
using namespace rand_rtc_fake;  // NOLINT

// The copy goes by the view's length, so NUL bytes inside the text or at its end survive and can
// be compared.
std::string str(const support::Text& t) { return std::string(t.view()); }

// Cuts a fault report down to its message by dropping the line with the thread and source
// position, so that expectations do not depend on where the fault was raised. The search starts
// after the head because the report itself begins with a newline. Output of another shape comes
// back whole behind a prefix, so the failed comparison shows it.
std::string fault_message(const ChildResult& r) {
  const std::string head = "\nthread '<unnamed>' panicked at ";
  if (r.out.rfind(head, 0) != 0) return "no fault report: " + r.out;
  std::size_t nl = r.out.find('\n', head.size());
  return r.out.substr(nl + 1);
}

class FakeVendor : public stravel_safe_test::DriverTest {
 protected:
  // The base set-up comes first because it provides the driver and ctx. The table tests also call
  // reset_fakes for each case, which makes handle names start again at G1 and P1 and drops
  // failures set by the case before.
  void SetUp() override {
    DriverTest::SetUp();
    reset_fakes();
  }
  std::uint64_t driver_calls(const char* name) { return nembra_cpu_driver_call_count(name); }
};

// --- CudaRng::create ------------------------------------------------------------------------

struct CreateCase {
  const char* name;
  // Runs after the stream has been made and before the call counts are read, so its own driver
  // calls are not charged to create.
  std::function<void(FakeVendor&, stravel::driver::safe::CudaContext&)> arrange;
  std::uint32_t want_status;                // 0: created
  std::vector<std::string> want_calls;      // cuRAND calls during create
  std::int64_t want_get_current;            // cuCtxGetCurrent calls during create
  std::int64_t want_set_current;            // cuCtxSetCurrent calls during create
  std::uint32_t want_sticky;                // left pending in the context
};

// create makes the generator, binds the stream and then seeds. A failure after the first step must
// destroy the generator, while a failed first step leaves nothing to destroy. Trouble with the
// context is treated differently: create still succeeds and the error is left pending in the
// context.
TEST_F(FakeVendor, CudaRngCreateFailurePoints) {
  // Leaves the thread without a current context, so that create has to bind one itself.
  auto unbind = [](FakeVendor&, stravel::driver::safe::CudaContext&) {
    ASSERT_EQ(stravel::driver::sys::loaded::culib().cuCtxSetCurrent(nullptr), 0);
  };
  // In the pending-error case even cuCtxGetCurrent is not called: the binding step is skipped, the
  // 700 stays where it was, and the generator is still made.
  const CreateCase cases[] = {
      {"Succeeds", [](FakeVendor&, auto&) {}, 0,
       {"curandCreateGenerator(100)", "curandSetStream(G1, S)", "curandSetPseudoRandomGeneratorSeed(G1, 42)"}, 1, 0, 0},
      {"CreateFails", [](FakeVendor&, auto&) { fail("curandCreateGenerator", 203); }, 203,
       {"curandCreateGenerator(100)"}, 1, 0, 0},
      {"SetStreamFails", [](FakeVendor&, auto&) { fail("curandSetStream", 999); }, 999,
       {"curandCreateGenerator(100)", "curandSetStream(G1, S)", "curandDestroyGenerator(G1)"}, 1, 0, 0},
      {"SeedFails", [](FakeVendor&, auto&) { fail("curandSetPseudoRandomGeneratorSeed", 104); }, 104,
       {"curandCreateGenerator(100)", "curandSetStream(G1, S)", "curandSetPseudoRandomGeneratorSeed(G1, 42)",
        "curandDestroyGenerator(G1)"},
       1, 0, 0},
      {"PendingStickyErrorStays", [](FakeVendor&, auto& c) { c.store_error(700); }, 0,
       {"curandCreateGenerator(100)", "curandSetStream(G1, S)", "curandSetPseudoRandomGeneratorSeed(G1, 42)"}, 0, 0,
       700},
      {"SetCurrentFailureIsStored",
       [&](FakeVendor& t, auto& c) {
         // The order matters: the injection hits the next cuCtxSetCurrent, so set first it would
         // fail the unbinding instead of the call made by create.
         unbind(t, c);
         nembra_cpu_driver_inject("cuCtxSetCurrent", 1, 201);
       },
       0, {"curandCreateGenerator(100)", "curandSetStream(G1, S)", "curandSetPseudoRandomGeneratorSeed(G1, 42)"}, 1, 1,
       201},
      {"GetCurrentFailureIsStored", [](FakeVendor&, auto&) { nembra_cpu_driver_inject("cuCtxGetCurrent", 1, 999); }, 0,
       {"curandCreateGenerator(100)", "curandSetStream(G1, S)", "curandSetPseudoRandomGeneratorSeed(G1, 42)"}, 1, 0,
       999},
      {"UnboundContextIsMadeCurrent", unbind, 0,
       {"curandCreateGenerator(100)", "curandSetStream(G1, S)", "curandSetPseudoRandomGeneratorSeed(G1, 42)"}, 1, 1, 0},
  };
  for (const CreateCase& c : cases) {
    SCOPED_TRACE(c.name);
    reset_fakes();
    StreamRef stream = ctx->new_stream().take();
    // Gives the handle a fixed name for the call log, since its pointer value cannot be written
    // into the expected lists.
    name_handle(stream->stream_handle, "S");
    const std::uint64_t refs = stream->strong.load();
    c.arrange(*this, *ctx);
    const std::uint64_t get0 = driver_calls("cuCtxGetCurrent"), set0 = driver_calls("cuCtxSetCurrent");
    {
      auto rng = CudaRng::create(42, stream.clone());
      EXPECT_EQ(driver_calls("cuCtxGetCurrent") - get0, static_cast<std::uint64_t>(c.want_get_current));
      EXPECT_EQ(driver_calls("cuCtxSetCurrent") - set0, static_cast<std::uint64_t>(c.want_set_current));
      EXPECT_EQ(curand_calls(), c.want_calls);
      if (c.want_status == 0) {
        ASSERT_TRUE(rng.ok()) << str(rng.error().to_text());
        // The one extra reference is the generator's own; the clone passed in was moved into it
        // and not copied again.
        EXPECT_EQ(stream->strong.load(), refs + 1);
        EXPECT_EQ(rng.value().stream.get(), stream.get());
      } else {
        ASSERT_TRUE(rng.is_err());
        EXPECT_EQ(rng.error().status, c.want_status);
        EXPECT_EQ(stream->strong.load(), refs) << "the handed-over reference is given up";
      }
    }
    // Checked outside the block, once rng is gone, so the same count must hold for a created
    // generator and for a failed create.
    EXPECT_EQ(stream->strong.load(), refs);
    EXPECT_EQ(live_generators(), 0) << "every generator made was destroyed once";
    // Read after the generator's release, so an error stored by the release would show here as
    // well.
    auto sticky = ctx->check_err();
    EXPECT_EQ(sticky.is_err() ? sticky.error().code : 0u, c.want_sticky);
  }
}

TEST_F(FakeVendor, CudaRngOnTheDefaultStreamAndAsTheLastReference) {
  {
    auto rng = CudaRng::create(7, ctx->default_stream());
    ASSERT_TRUE(rng.ok());
    // The default stream has a null handle and was given no name, so the log shows it as 0x0.
    // Entry 1 is the call after curandCreateGenerator.
    EXPECT_EQ(curand_calls()[1], "curandSetStream(G1, 0x0)");
  }
  // A failed create given the last reference of a stream releases the stream itself.
  fail("curandCreateGenerator", 203);
  // Taken before the new stream is made. The temporary passed below is its sole reference, so the
  // count comes back to this value just when the failed create drops it.
  const auto streams = counts().streams;
  auto rng = CudaRng::create(7, ctx->new_stream().take());
  ASSERT_TRUE(rng.is_err());
  EXPECT_EQ(str(rng.error().to_text()), "CurandError(CURAND_STATUS_INITIALIZATION_FAILED)");
  EXPECT_EQ(counts().streams, streams);
}

TEST_F(FakeVendor, ResultLayerCreatesWithTheKindGivenAndReturnsTheHandleWritten) {
  namespace cr = stravel::curand::result;
  // This layer returns plain handles that nothing owns, so the test destroys both itself. The kind
  // is passed through unchanged, and create_generator without one asks for 100.
  auto quasi = cr::create_generator_kind(203);
  auto plain = cr::create_generator();
  ASSERT_TRUE(quasi.ok());
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(name_of(quasi.value()), "G1");
  EXPECT_EQ(name_of(plain.value()), "G2");
  fail("curandCreateGenerator", 102);
  auto failed = cr::create_generator_kind(101);
  ASSERT_TRUE(failed.is_err());
  EXPECT_EQ(failed.error().status, 102u);
  EXPECT_TRUE(cr::destroy_generator(quasi.value()).ok());
  EXPECT_TRUE(cr::destroy_generator(plain.value()).ok());
  // The refused creation with kind 101 is logged, but no destroy belongs to it.
  EXPECT_EQ(curand_calls(), (std::vector<std::string>{"curandCreateGenerator(203)", "curandCreateGenerator(100)",
                                                       "curandCreateGenerator(101)", "curandDestroyGenerator(G1)",
                                                       "curandDestroyGenerator(G2)"}));
}

// --- CudaRng::set_stream, set_seed, set_offset ------------------------------------------------

TEST_F(FakeVendor, SetStreamKeepsTheBoundStreamUntilCurandAcceptsAnother) {
  StreamRef a = ctx->new_stream().take(), b = ctx->new_stream().take(), c = ctx->new_stream().take(),
            d = ctx->new_stream().take();
  name_handle(a->stream_handle, "A");
  name_handle(b->stream_handle, "B");
  name_handle(c->stream_handle, "C");
  name_handle(d->stream_handle, "D");
  auto refs = [&] {
    return std::vector<std::uint64_t>{a->strong.load(), b->strong.load(), c->strong.load(), d->strong.load()};
  };
  const std::vector<std::uint64_t> base = refs();
  // Builds the expected counts from the starting ones: plus({1, 1, 0, 0}) means one extra
  // reference on A and on B and none on C and D.
  auto plus = [&](std::vector<int> extra) {
    std::vector<std::uint64_t> v = base;
    for (std::size_t i = 0; i < v.size(); ++i) v[i] += static_cast<std::uint64_t>(extra[i]);
    return v;
  };
  {
    CudaRng rng = CudaRng::create(1, a.clone()).take();
    // Drops the three calls made by create, so the list checked below begins with the first
    // set_stream.
    clear_curand_calls();
    const std::uint64_t set0 = driver_calls("cuCtxSetCurrent"), get0 = driver_calls("cuCtxGetCurrent");

    fail("curandSetStream", 201);
    auto r1 = rng.set_stream(b.clone());
    ASSERT_TRUE(r1.is_err());
    EXPECT_EQ(r1.error().status, 201u);
    EXPECT_EQ(rng.stream.get(), b.get()) << "the new reference is held whatever cuRAND says";
    EXPECT_EQ(refs(), plus({1, 1, 0, 0})) << "the generator still works on A: A is kept";

    // A failure set this way covers one call: it has to be set again for C, and D is then accepted
    // without anything being cleared.
    fail("curandSetStream", 201);
    ASSERT_TRUE(rng.set_stream(c.clone()).is_err());
    EXPECT_EQ(refs(), plus({1, 0, 1, 0})) << "B was never bound: given up; A still kept";

    // Until this success two references are held, the refused stream in rng.stream and A, which
    // cuRAND still uses. Giving A up at the first refusal could free a stream that the generator
    // still works on.
    ASSERT_TRUE(rng.set_stream(d.clone()).ok());
    EXPECT_EQ(refs(), plus({0, 0, 0, 1})) << "once D is accepted, A and C are given up";

    ASSERT_TRUE(rng.set_seed(9).ok());
    ASSERT_TRUE(rng.set_offset(3).ok());
    EXPECT_EQ(curand_calls(), (std::vector<std::string>{"curandSetStream(G1, B)", "curandSetStream(G1, C)",
                                                         "curandSetStream(G1, D)",
                                                         "curandSetPseudoRandomGeneratorSeed(G1, 9)",
                                                         "curandSetGeneratorOffset(G1, 3)"}));
    EXPECT_EQ(driver_calls("cuCtxSetCurrent") - set0, 0u) << "none of these binds the context";
    EXPECT_EQ(driver_calls("cuCtxGetCurrent") - get0, 0u);
  }
  EXPECT_EQ(refs(), base);
  // A refusal that is never followed by a success: the kept stream goes with the release.
  {
    // Here the release has to drop two references, the refused B and the kept A; missing either
    // would leave a count above base.
    CudaRng rng = CudaRng::create(1, a.clone()).take();
    fail("curandSetStream", 201);
    ASSERT_TRUE(rng.set_stream(b.clone()).is_err());
  }
  EXPECT_EQ(refs(), base);
}

TEST_F(FakeVendor, CudaRngReleaseFaultsOnAFailedDestroyAndStillGivesTheStreamUp) {
  StreamRef stream = ctx->new_stream().take();
  const std::uint64_t refs = stream->strong.load();
  ChildResult r = fault_in_child(
      [&] {
        CudaRng rng = CudaRng::create(1, stream.clone()).take();
        // Set after create, so it is the release at the end of this body that fails and raises the
        // fault.
        fail("curandDestroyGenerator", 999);
      },
      [&] { return stream->strong.load() == refs ? 10 : 11; });
  EXPECT_EQ(r.status, 10) << "the stream reference is given up while the fault unwinds";
  EXPECT_EQ(fault_message(r), "called `Result::unwrap()` on an `Err` value: CurandError(CURAND_STATUS_INTERNAL_ERROR)\n");

  // A CudaRng whose generator is already gone makes no cuRAND call.
  {
    CudaRng rng = CudaRng::create(1, stream.clone()).take();
    ASSERT_TRUE(stravel::curand::result::destroy_generator(rng.generator).ok());
    // A null handle tells the release that there is nothing left to destroy. Without this line the
    // generator destroyed by hand above would be destroyed a second time.
    rng.generator = nullptr;
    clear_curand_calls();
  }
  EXPECT_TRUE(curand_calls().empty());
  EXPECT_EQ(stream->strong.load(), refs);
}

// --- NVRTC programs ---------------------------------------------------------------------------

Program make_program() {
  // The source text is arbitrary, because the fakes answer with whatever set_ptx, set_log and fail
  // have arranged.
  auto p = Program::create("__global__ void k() {}", "k.cu");
  EXPECT_TRUE(p.ok());
  return p.take();
}

// Settings left at their defaults produce no option, so these two fields give exactly two:
// --ftz=true and then --gpu-architecture=compute_80.
CompileSettings two_options() {
  CompileSettings s;
  s.ftz = true;
  s.gpu_architecture = support::Text("compute_80");
  return s;
}

TEST_F(FakeVendor, CreatePassesTheCopiesAndNoHeaders) {
  {
    Program p = make_program();
    EXPECT_EQ(nvrtc_calls(), std::vector<std::string>{"nvrtcCreateProgram(\"__global__ void k() {}\", \"k.cu\", 0, null, null)"});
    // The program keeps its own copy of the source with the terminating NUL counted in the text's
    // length, as a C string needs.
    EXPECT_EQ(str(p.source), std::string("__global__ void k() {}") + '\0');
  }
  EXPECT_EQ(destroyed_programs(), 1);
  clear_nvrtc_calls();
  { auto p = Program::create("x", std::nullopt); }
  // A missing name reaches NVRTC as a null pointer and not as an empty string.
  EXPECT_EQ(nvrtc_calls()[0], "nvrtcCreateProgram(\"x\", null, 0, null, null)");

  // The two programs made above account for the two destroy calls expected below; the failed
  // create must not add a third.
  fail("nvrtcCreateProgram", 2);
  auto failed = Program::create("x");
  ASSERT_TRUE(failed.is_err());
  EXPECT_EQ(str(failed.error().to_text()), "CreationError(NvrtcError(NVRTC_ERROR_PROGRAM_CREATION_FAILURE))");
  EXPECT_EQ(destroyed_programs(), 2) << "no program to destroy after a failed create";
}

struct CompileCase {
  const char* name;
  // Runs after the program has been created and before it is compiled.
  std::function<void()> arrange;
  std::string want;  // "ptx" or the error's printed form
  std::vector<std::string> want_calls;
};

// compile takes the program over and must destroy it as its last call on each path. The log is
// fetched when compilation fails, the PTX when it succeeds, and in both cases the size is asked
// first, so a failed size call means no fetch.
TEST_F(FakeVendor, CompileOutcomesDestroyTheProgramOnce) {
  const std::string compile_call = "nvrtcCompileProgram(P1, 2, [\"--ftz=true\", \"--gpu-architecture=compute_80\"])";
  const CompileCase cases[] = {
      {"Success", [] { set_ptx(std::string(".version 8.0\0", 13)); }, "ptx",
       {compile_call, "nvrtcGetPTXSize(P1)", "nvrtcGetPTX(P1)", "nvrtcDestroyProgram(P1)"}},
      {"CompileFails",
       [] {
         fail("nvrtcCompileProgram", 6);
         // The length is given because the text holds a NUL in the middle: 25 characters of
         // message, a NUL, 13 more characters and a final NUL make 40. The error must print the
         // first 25 and stop at the first NUL.
         set_log(std::string("k.cu(1): error: it's bad\n\0after the NUL\0", 40));
       },
       "CompileError { nvrtc: NvrtcError(NVRTC_ERROR_COMPILATION), options: [\"--ftz=true\", "
       "\"--gpu-architecture=compute_80\"], log: \"k.cu(1): error: it\\'s bad\\n\" }",
       {compile_call, "nvrtcGetProgramLogSize(P1)", "nvrtcGetProgramLog(P1)", "nvrtcDestroyProgram(P1)"}},
      {"PtxSizeFails", [] { fail("nvrtcGetPTXSize", 4); }, "GetPtxError(NvrtcError(NVRTC_ERROR_INVALID_PROGRAM))",
       {compile_call, "nvrtcGetPTXSize(P1)", "nvrtcDestroyProgram(P1)"}},
      {"PtxFetchFails", [] { fail("nvrtcGetPTX", 11); }, "GetPtxError(NvrtcError(NVRTC_ERROR_INTERNAL_ERROR))",
       {compile_call, "nvrtcGetPTXSize(P1)", "nvrtcGetPTX(P1)", "nvrtcDestroyProgram(P1)"}},
  };
  for (const CompileCase& c : cases) {
    SCOPED_TRACE(c.name);
    reset_fakes();
    Program p = make_program();
    c.arrange();
    // Removes the nvrtcCreateProgram call, so the expected lists start at the compile call.
    clear_nvrtc_calls();
    auto r = Program::compile(std::move(p), two_options());
    EXPECT_EQ(nvrtc_calls(), c.want_calls);
    // Checked while r is still alive, which shows that compile itself destroyed the program and
    // that the result does not hold on to it.
    EXPECT_EQ(destroyed_programs(), 1);
    if (c.want == "ptx") {
      ASSERT_TRUE(r.ok()) << str(r.error().to_text());
      Ptx& ptx = r.value();
      EXPECT_EQ(ptx.tag, Ptx::Compiled);
      // The 13 bytes are the 12 characters of the text and its NUL.
      EXPECT_EQ(std::string(ptx.bytes()), std::string(".version 8.0\0", 13)) << "the fetched list, NUL included";
    } else {
      ASSERT_TRUE(r.is_err());
      EXPECT_EQ(str(r.error().to_text()), c.want);
    }
  }
}

// What NVRTC hands back reaches the driver in each form: here the "compiled text" is a module
// image of the stand-in driver, so every form must load into a module whose kernels resolve.
TEST_F(FakeVendor, CompiledTextLoadsInEveryForm) {
  const std::string image = stravel_safe_test::module_image();
  set_ptx(image + '\0');
  auto r = Program::compile(make_program(), two_options());
  ASSERT_TRUE(r.ok()) << str(r.error().to_text());
  Ptx compiled = r.take();
  // to_src leaves out the terminating NUL, so the text equals the image. It has to be copied here,
  // before compiled is moved into the table below.
  const std::string text = str(compiled.to_src());
  ASSERT_EQ(text, image);
  // mkstemp replaces the X characters in place, so the path must be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/nembra_rtc_image_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  struct Form {
    const char* name;
    Ptx ptx;
  };
  // A Compiled form made by hand without the terminating NUL must not be read past its end.
  Form forms[] = {{"Compiled", std::move(compiled)},
                  {"CompiledWithoutNul", Ptx::compiled(std::string_view(text))},
                  {"Source", Ptx::source(text)},
                  {"FilePath", Ptx::file_path(path)}};
  const auto before = counts().modules;
  for (Form& f : forms) {
    SCOPED_TRACE(f.name);
    // The form is moved into the load, so each entry can be used once. The module goes at the end
    // of each pass, which is why the count is before + 1 every time and does not grow.
    auto m = ctx->load_module(std::move(f.ptx));
    ASSERT_TRUE(m.ok()) << nembra_cpu_driver_last_load_error();
    EXPECT_EQ(counts().modules, before + 1);
    EXPECT_TRUE(m.value()->load_function("noop").ok());
  }
  // The file has to stay until the loop is over, since the FilePath form is the last one loaded.
  std::remove(path);
  EXPECT_EQ(counts().modules, before);
}

TEST_F(FakeVendor, CompilePassesEveryOptionInOrderAndNoneWhenThereAreNone) {
  {
    CompileSettings s;
    auto r = Program::compile(make_program(), std::move(s));
    ASSERT_TRUE(r.ok());
  }
  // With no options the count is 0 and the list is empty. Entry 1 is the call after
  // nvrtcCreateProgram.
  EXPECT_EQ(nvrtc_calls()[1], "nvrtcCompileProgram(P1, 0, [])");
  reset_fakes();
  {
    CompileSettings s;
    s.include_paths.push(support::Text("/inc/one"));
    s.include_paths.push(support::Text("/inc/two"));
    s.extra_options.push(support::Text("-DX=\"q\""));
    // Set last here yet expected first in the call: the order of options is fixed by compile and
    // not by the order of assignment. Include paths keep the order they were pushed in, and extra
    // options follow as they were written.
    s.maxrregcount = 32;
    // Compilation is made to fail so that the error, which carries the options back, can be
    // checked for all four of them.
    fail("nvrtcCompileProgram", 5);
    auto r = Program::compile(make_program(), std::move(s));
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(nvrtc_calls()[1],
              "nvrtcCompileProgram(P1, 4, [\"--maxrregcount=32\", \"--include-path=/inc/one\", "
              "\"--include-path=/inc/two\", \"-DX=\\\"q\\\"\"])");
    EXPECT_EQ(r.error().options().size(), 4u);
  }
}

TEST_F(FakeVendor, CompileFaultsDestroyTheProgramWhileUnwinding) {
  struct FaultCase {
    const char* name;
    std::function<void(CompileSettings&)> arrange;
    std::string message;
    int compiles;
  };
  // Neither case comes back as a CompileError: a failed log fetch and an option that cannot become
  // a C string both raise a fault. The bad option is caught before NVRTC is asked to compile,
  // hence 0 compile calls, and NulError(3, ...) gives the index of the NUL in the bytes of "-Da",
  // NUL, "b".
  const FaultCase cases[] = {
      {"LogFetchFails",
       [](CompileSettings&) {
         fail("nvrtcCompileProgram", 6);
         fail("nvrtcGetProgramLogSize", 4);
       },
       "called `Result::unwrap()` on an `Err` value: NvrtcError(NVRTC_ERROR_INVALID_PROGRAM)\n", 1},
      {"NulInAnOption", [](CompileSettings& s) { s.extra_options.push(support::Text(std::string_view("-Da\0b", 5))); },
       "called `Result::unwrap()` on an `Err` value: NulError(3, [45, 68, 97, 0, 98])\n", 0},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    reset_fakes();
    ChildResult r = fault_in_child(
        [&] {
          CompileSettings s = two_options();
          c.arrange(s);
          auto out = Program::compile(make_program(), std::move(s));
        },
        [] { return 10 * count_calls("nvrtcCompileProgram") + destroyed_programs(); });
    EXPECT_EQ(r.status, 10 * c.compiles + 1) << "compile calls * 10 + destroyed programs";
    EXPECT_EQ(fault_message(r), c.message);
  }
}

TEST_F(FakeVendor, ProgramReleaseDestroysAtMostOnceAndFaultsOnAFailure) {
  {
    Program p = make_program();
    Program moved(std::move(p));
    // The move must leave the source with a null handle, otherwise both objects would destroy the
    // same program.
    EXPECT_EQ(p.handle, nullptr);
  }
  EXPECT_EQ(destroyed_programs(), 1);
  ChildResult r = fault_in_child(
      [&] {
        Program p = make_program();
        fail("nvrtcDestroyProgram", 4);
      },
      [] { return 10 + count_calls("nvrtcDestroyProgram"); });
  EXPECT_EQ(r.status, 12) << "one more destroy call, then the fault";
  EXPECT_EQ(fault_message(r), "called `Result::unwrap()` on an `Err` value: NvrtcError(NVRTC_ERROR_INVALID_PROGRAM)\n");
}

TEST_F(FakeVendor, FetchedListsAreExactlyTheReportedSize) {
  namespace nr = stravel::nvrtc::result;
  auto h = nr::create_program("x", nullptr).take();
  // The three logs cover a lone NUL, a short text and one of 5001 bytes, so a fixed buffer or a
  // cut at the NUL would show. At this layer the NUL stays in the list; compile is what trims it
  // for the error.
  for (const std::string& log : {std::string("\0", 1), std::string("abc\0", 4), std::string(5000, 'l') + '\0'}) {
    set_log(log);
    auto got = nr::get_program_log(h);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.value().data()), got.value().size()), log);
  }
  // The size call still succeeds here, so this is the failure of the second step, after the list
  // has been sized.
  fail("nvrtcGetProgramLog", 3);
  auto failed = nr::get_program_log(h);
  ASSERT_TRUE(failed.is_err());
  EXPECT_EQ(failed.error().code, 3u);
  // The handle is a plain one without an owner, so it is destroyed by hand.
  EXPECT_TRUE(nr::destroy_program(h).ok());
}

// A reported size above the largest signed 64-bit value faults before any list is made or the
// fill is called, for the kernel text and the log alike.
nvrtcResult just_above_int64_max(nvrtcProgram, std::size_t* n) {
  *n = static_cast<std::size_t>(INT64_MAX) + 1;
  return NVRTC_SUCCESS;
}
nvrtcResult size_max(nvrtcProgram, std::size_t* n) {
  *n = SIZE_MAX;
  return NVRTC_SUCCESS;
}

TEST_F(FakeVendor, ReportedSizesAboveInt64MaxAreACapacityFault) {
  namespace nr = stravel::nvrtc::result;
  struct Case {
    const char* name;
    void (*install)();
    const char* fill;
    bool ptx;
  };
  const Case cases[] = {
      {"ptx 2^63", [] { RAND_RTC_OVERRIDE(nvrtc, nvrtcGetPTXSize, just_above_int64_max); }, "nvrtcGetPTX", true},
      {"ptx SIZE_MAX", [] { RAND_RTC_OVERRIDE(nvrtc, nvrtcGetPTXSize, size_max); }, "nvrtcGetPTX", true},
      {"log 2^63", [] { RAND_RTC_OVERRIDE(nvrtc, nvrtcGetProgramLogSize, just_above_int64_max); },
       "nvrtcGetProgramLog", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_fakes();
    auto h = nr::create_program("x", nullptr).take();
    c.install();
    ChildResult r = fault_in_child(
        [&] {
          if (c.ptx) {
            auto got = nr::get_ptx(h);
          } else {
            auto got = nr::get_program_log(h);
          }
        },
        [&] { return 10 + count_calls(c.fill); });
    EXPECT_EQ(r.status, 10) << "the fill must not be called";
    EXPECT_EQ(fault_message(r), "capacity overflow\n");
    EXPECT_TRUE(nr::destroy_program(h).ok());
  }
}

}  // namespace
