// cuBLAS and cuBLASLt against recorders (served through the loader seam) over the CPU stand-in
// driver: what each call passes, the metering of cuBLAS, the context binding and stream references
// of CudaBlas, the cuBLASLt setters, the heuristic, the handle with its workspace, and the faults
// of the releases.
#include <optional>

#include "../stravel_safe/harness.h"
#include "recording.h"
#include "stravel/cublas/safe.h"
#include "stravel/cublaslt/safe.h"

namespace stravel_safe_test {
namespace {

namespace blas = stravel::cublas;
namespace lt = stravel::cublaslt;
using recording::call;
using recording::hex;

// The create recorders hand these numbers out as handles. Nothing here dereferences them; they
// just have to differ, so that a log line shows which object a call was made on, as in 0xb1a5 for
// the cuBLAS handle.
constexpr std::uintptr_t kBlas = 0xb1a5;
constexpr std::uintptr_t kLt = 0x17;
constexpr std::uintptr_t kLayout = 0x1a0;
constexpr std::uintptr_t kDesc = 0xde5c;
constexpr std::uintptr_t kPref = 0x9ef;

// The stand-in driver's live objects when a recorder runs.
std::string live() {
  // The destroy recorders add this text to their log line. It fixes what was alive at the moment
  // of the call, which a test could not find out afterwards, and so proves the order in which a
  // handle, its stream and its workspace go away.
  nembra_cpu_driver_counts c{};
  nembra_cpu_driver_get_counts(&c);
  return "streams=" + std::to_string(c.streams) + " allocations=" + std::to_string(c.allocations);
}

// --- cuBLAS recorders ---------------------------------------------------------------------------

cublasStatus_t fake_cublasCreate_v2(cublasHandle_t* h) {
  *h = reinterpret_cast<cublasHandle_t>(kBlas);
  // The pointer is logged as the word out because its address differs between runs. The handle is
  // written before the status is known, so a creation told to fail still fills it in, and the
  // caller has to go by the status alone.
  return call<cublasStatus_t>("cublasCreate_v2", "out");
}
cublasStatus_t fake_cublasDestroy_v2(cublasHandle_t h) { return call<cublasStatus_t>("cublasDestroy_v2", h, live()); }
cublasStatus_t fake_cublasSetStream_v2(cublasHandle_t h, cudaStream_t s) {
  return call<cublasStatus_t>("cublasSetStream_v2", h, s);
}
cublasStatus_t fake_cublasSetPointerMode_v2(cublasHandle_t h, cublasPointerMode_t m) {
  return call<cublasStatus_t>("cublasSetPointerMode_v2", h, m);
}
// The answer is the device mode whatever was set before: the recorder keeps no state, so a test of
// the getter does not depend on the setter having worked.
cublasStatus_t fake_cublasGetPointerMode_v2(cublasHandle_t h, cublasPointerMode_t* m) {
  *m = CUBLAS_POINTER_MODE_DEVICE;
  return call<cublasStatus_t>("cublasGetPointerMode_v2", h, "out");
}
cublasStatus_t fake_cublasSgemm_v2(cublasHandle_t h, cublasOperation_t ta, cublasOperation_t tb, int m, int n, int k,
                                   const float* alpha, const float* a, int lda, const float* b, int ldb,
                                   const float* beta, float* c, int ldc) {
  return call<cublasStatus_t>("cublasSgemm_v2", h, ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}
// Just the handle and the three sizes are logged; the unnamed arguments are ignored, which lets a
// test pass null matrices. Argument order is checked with the single-precision recorder, which
// logs all of its arguments.
cublasStatus_t fake_cublasDgemm_v2(cublasHandle_t h, cublasOperation_t, cublasOperation_t, int m, int n, int k,
                                   const double*, const double*, int, const double*, int, const double*, double*,
                                   int) {
  return call<cublasStatus_t>("cublasDgemm_v2", h, m, n, k);
}
cublasStatus_t fake_cublasGemmStridedBatchedEx(cublasHandle_t h, cublasOperation_t ta, cublasOperation_t tb, int m,
                                               int n, int k, const void* alpha, const void* a, cudaDataType at,
                                               int lda, long long sa, const void* b, cudaDataType bt, int ldb,
                                               long long sb, const void* beta, void* c, cudaDataType ct, int ldc,
                                               long long sc, int batch, cublasComputeType_t comp,
                                               cublasGemmAlgo_t algo) {
  return call<cublasStatus_t>("cublasGemmStridedBatchedEx", h, ta, tb, m, n, k, alpha, a, at, lda, sa, b, bt, ldb, sb,
                              beta, c, ct, ldc, sc, batch, comp, algo);
}

// --- cuBLASLt recorders -------------------------------------------------------------------------

// An attribute value as the number its bytes hold (4 or 8 bytes).
std::string value_of(const void* buf, std::size_t size) {
  // The size decides how many bytes are read, so a 4-byte attribute is not read past its end. Both
  // widths are read as signed: an unsigned value with the top bit set would be logged as a
  // negative number. Other sizes are logged without touching the buffer.
  if (size == 4) return std::to_string(*static_cast<const std::int32_t*>(buf));
  if (size == 8) return std::to_string(*static_cast<const std::int64_t*>(buf));
  return "size " + std::to_string(size);
}

cublasStatus_t fake_cublasLtCreate(cublasLtHandle_t* h) {
  *h = reinterpret_cast<cublasLtHandle_t>(kLt);
  return call<cublasStatus_t>("cublasLtCreate", "out");
}
cublasStatus_t fake_cublasLtDestroy(cublasLtHandle_t h) { return call<cublasStatus_t>("cublasLtDestroy", h, live()); }
cublasStatus_t fake_cublasLtMatrixLayoutCreate(cublasLtMatrixLayout_t* l, cudaDataType type, uint64_t rows,
                                               uint64_t cols, int64_t ld) {
  *l = reinterpret_cast<cublasLtMatrixLayout_t>(kLayout);
  return call<cublasStatus_t>("cublasLtMatrixLayoutCreate", "out", type, rows, cols, ld);
}
cublasStatus_t fake_cublasLtMatrixLayoutSetAttribute(cublasLtMatrixLayout_t l, cublasLtMatrixLayoutAttribute_t a,
                                                     const void* buf, size_t size) {
  return call<cublasStatus_t>("cublasLtMatrixLayoutSetAttribute", l, a, value_of(buf, size), size);
}
cublasStatus_t fake_cublasLtMatrixLayoutDestroy(cublasLtMatrixLayout_t l) {
  return call<cublasStatus_t>("cublasLtMatrixLayoutDestroy", l);
}
cublasStatus_t fake_cublasLtMatmulDescCreate(cublasLtMatmulDesc_t* d, cublasComputeType_t comp, cudaDataType_t s) {
  *d = reinterpret_cast<cublasLtMatmulDesc_t>(kDesc);
  return call<cublasStatus_t>("cublasLtMatmulDescCreate", "out", comp, s);
}
cublasStatus_t fake_cublasLtMatmulDescSetAttribute(cublasLtMatmulDesc_t d, cublasLtMatmulDescAttributes_t a,
                                                   const void* buf, size_t size) {
  // The attribute's status may be set per number ("desc 8").
  const std::string key = "desc " + std::to_string(a);
  // The result of this call is dropped on purpose of the per-number status below: it serves to
  // write the log line, so a refused attribute still appears in the log. A status set under the
  // entry's own name therefore has no effect on what this recorder returns.
  call<cublasStatus_t>("cublasLtMatmulDescSetAttribute", d, a, value_of(buf, size), size);
  return static_cast<cublasStatus_t>(recording::status_of(key.c_str()));
}
cublasStatus_t fake_cublasLtMatmulDescDestroy(cublasLtMatmulDesc_t d) {
  return call<cublasStatus_t>("cublasLtMatmulDescDestroy", d);
}
cublasStatus_t fake_cublasLtMatmulPreferenceCreate(cublasLtMatmulPreference_t* p) {
  *p = reinterpret_cast<cublasLtMatmulPreference_t>(kPref);
  return call<cublasStatus_t>("cublasLtMatmulPreferenceCreate", "out");
}
cublasStatus_t fake_cublasLtMatmulPreferenceSetAttribute(cublasLtMatmulPreference_t p,
                                                         cublasLtMatmulPreferenceAttributes_t a, const void* buf,
                                                         size_t size) {
  return call<cublasStatus_t>("cublasLtMatmulPreferenceSetAttribute", p, a, value_of(buf, size), size);
}
cublasStatus_t fake_cublasLtMatmulPreferenceDestroy(cublasLtMatmulPreference_t p) {
  return call<cublasStatus_t>("cublasLtMatmulPreferenceDestroy", p);
}

// What the heuristic recorder answers besides its status.
struct HeuristicAnswer {
  // The defaults describe a plain success: one record, itself marked successful. The count and the
  // record's state are apart from the status of the call, because the caller has to check all
  // three.
  int count = 1;
  cublasStatus_t state = CUBLAS_STATUS_SUCCESS;
};
// This is shared by the tests, so the fixture puts it back to its defaults before each one.
HeuristicAnswer g_answer;
cublasStatus_t fake_cublasLtMatmulAlgoGetHeuristic(cublasLtHandle_t h, cublasLtMatmulDesc_t d,
                                                   cublasLtMatrixLayout_t a, cublasLtMatrixLayout_t b,
                                                   cublasLtMatrixLayout_t c, cublasLtMatrixLayout_t dd,
                                                   cublasLtMatmulPreference_t p, int requested,
                                                   cublasLtMatmulHeuristicResult_t* out, int* count) {
  *count = g_answer.count;
  // One record is written even when the count says 0, so the caller must offer room for at least
  // one. 777 and 0.5 are marks that let a test see that the record came back to it unchanged.
  out->workspaceSize = 777;
  out->state = g_answer.state;
  out->wavesCount = 0.5f;
  return call<cublasStatus_t>("cublasLtMatmulAlgoGetHeuristic", h, d, a, b, c, dd, p, requested, "out", "count");
}
cublasStatus_t fake_cublasLtMatmul(cublasLtHandle_t h, cublasLtMatmulDesc_t d, const void* alpha, const void* a,
                                   cublasLtMatrixLayout_t al, const void* b, cublasLtMatrixLayout_t bl,
                                   const void* beta, const void* c, cublasLtMatrixLayout_t cl, void* dd,
                                   cublasLtMatrixLayout_t dl, const cublasLtMatmulAlgo_t* algo, void* ws,
                                   size_t ws_size, cudaStream_t s) {
  return call<cublasStatus_t>("cublasLtMatmul", h, d, alpha, a, al, b, bl, beta, c, cl, dd, dl, algo, ws, ws_size, s);
}

// The inner static_cast makes the compiler compare the recorder's signature with the prototype of
// the table; a wrong parameter type fails to build instead of corrupting a call. Only then is the
// type erased to void*. The recorder must be named fake_ plus the entry's name, as both the string
// and the function are made from that one word.
#define SERVE_BLAS(name)                                                                            \
  recording::Served{#name, reinterpret_cast<void*>(static_cast<blas::sys::proto::name*>(&fake_##name)), \
                    &nembra_fake_cublas_set_override}
#define SERVE_LT(name)                                                                            \
  recording::Served{#name, reinterpret_cast<void*>(static_cast<lt::sys::proto::name*>(&fake_##name)), \
                    &nembra_fake_cublaslt_set_override}
// This has to stand above kAdded: variables of one file are initialized from top to bottom, and
// the registration below reads the list. An entry without a row here has no recorder from this
// file.
const std::vector<recording::Served> kServed = {
    SERVE_BLAS(cublasCreate_v2),
    SERVE_BLAS(cublasDestroy_v2),
    SERVE_BLAS(cublasSetStream_v2),
    SERVE_BLAS(cublasSetPointerMode_v2),
    SERVE_BLAS(cublasGetPointerMode_v2),
    SERVE_BLAS(cublasSgemm_v2),
    SERVE_BLAS(cublasDgemm_v2),
    SERVE_BLAS(cublasGemmStridedBatchedEx),
    SERVE_LT(cublasLtCreate),
    SERVE_LT(cublasLtDestroy),
    SERVE_LT(cublasLtMatrixLayoutCreate),
    SERVE_LT(cublasLtMatrixLayoutSetAttribute),
    SERVE_LT(cublasLtMatrixLayoutDestroy),
    SERVE_LT(cublasLtMatmulDescCreate),
    SERVE_LT(cublasLtMatmulDescSetAttribute),
    SERVE_LT(cublasLtMatmulDescDestroy),
    SERVE_LT(cublasLtMatmulPreferenceCreate),
    SERVE_LT(cublasLtMatmulPreferenceSetAttribute),
    SERVE_LT(cublasLtMatmulPreferenceDestroy),
    SERVE_LT(cublasLtMatmulAlgoGetHeuristic),
    SERVE_LT(cublasLtMatmul),
};
#undef SERVE_BLAS
#undef SERVE_LT
// The variable exists for its initializer, which registers the recorders while the program starts,
// before a test runs.
const bool kAdded = recording::add(kServed);

using Lines = std::vector<std::string>;

// Base of the tests below. Each starts with the driver set up, an empty recorder log, no forced
// statuses and the default heuristic answer; within a test, recording::reset gives the same fresh
// log and statuses but leaves g_answer alone.
class Recorded : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    recording::reset();
    recording::install();
    g_answer = HeuristicAnswer{};
  }
  // The reference is to the live log, so a later read also shows the calls made in between; a test
  // that needs an earlier state has to copy it or reset first.
  const Lines& log() { return recording::state().log; }
  // Formats a pointer with the recorders' own function, so the address of a local variable can be
  // put into an expected log line.
  static std::string h(const void* p) { return recording::arg(p); }
};

// The report of a fault at `at` with `message`.
std::string report(const std::string& at, const std::string& message) {
  // The tests compare the whole text for equality, so the leading empty line and the final newline
  // count, and any further output on the captured stream would fail them.
  return "\nthread '<unnamed>' panicked at " + at + ":\n" + message + "\n";
}

// =================================================================================================
// cuBLAS

TEST_F(Recorded, CudaBlasCreateBindsTheContextAndKeepsItsFailures) {
  // A case prepares the context with before, then lists the driver calls that create may make and
  // the sticky error that must be left on the context afterwards.
  struct Case {
    const char* name;
    std::function<void()> before;
    Lines driver_calls;
    std::uint32_t sticky_after;
  };
  // Creation succeeds in all five cases: a failure to bind the context is not returned but kept as
  // the context's sticky error. With 700 pending the driver is not asked at all and 700 stays; a
  // failed query leaves 999 and stops before the set call; a failed set call leaves 201 after both
  // calls.
  const std::vector<Case> cases = {
      {"no current context", [] { ASSERT_TRUE(result::ctx::set_current(nullptr).ok()); },
       {"cuCtxGetCurrent", "cuCtxSetCurrent"}, 0},
      {"already current", [&] { ASSERT_TRUE(ctx->bind_to_thread().ok()); }, {"cuCtxGetCurrent"}, 0},
      {"pending sticky error", [&] { ctx->store_error(700); }, {}, 700},
      {"current-context query fails", [] { nembra_cpu_driver_inject("cuCtxGetCurrent", 1, 999); },
       {"cuCtxGetCurrent"}, 999},
      {"making it current fails",
       [] {
         // The current context is cleared first, since with the right one already current the
         // binding stops after the query and the injected failure would never be reached.
         ASSERT_TRUE(result::ctx::set_current(nullptr).ok());
         nembra_cpu_driver_inject("cuCtxSetCurrent", 1, 201);
       },
       {"cuCtxGetCurrent", "cuCtxSetCurrent"}, 201},
  };
  StreamRef s = ctx->new_stream().take();
  const std::string stream = hex(reinterpret_cast<std::uintptr_t>(s->stream_handle));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters here: the preparation makes driver calls of its own, so the fuel reading
    // and the driver log start after it. Otherwise its cuCtxSetCurrent would appear among the
    // calls of create.
    recording::reset();
    c.before();
    const std::uint64_t fuel0 = __stravel_fuel_used;
    start_log();
    auto b = blas::safe::CudaBlas::create(s.clone());
    EXPECT_EQ(log_names(), c.driver_calls);
    nembra_cpu_driver_log_enable(0);
    ASSERT_TRUE(b.ok());
    // The two cuBLAS calls cost 5 each; the driver calls of the binding add nothing, so the sum is
    // 10 in every case.
    EXPECT_EQ(__stravel_fuel_used - fuel0, 10u);
    EXPECT_EQ(log(), (Lines{"cublasCreate_v2(out)", "cublasSetStream_v2(0xb1a5, " + stream + ")"}));
    // The exchange reads the error and clears it in one step, so the next case does not begin with
    // the error of this one.
    EXPECT_EQ(ctx->sticky_error.exchange(0), c.sticky_after);
    EXPECT_EQ(s->strong.load(), 2u);  // the reference passed in is the object's
  }
}

TEST_F(Recorded, CudaBlasCreateFailuresGiveTheStreamBack) {
  struct Case {
    const char* entry;
    std::uint32_t status;
    std::string printed;
    Lines calls;
    std::uint64_t fuel;
  };
  StreamRef s = ctx->new_stream().take();
  const std::string stream = hex(reinterpret_cast<std::uintptr_t>(s->stream_handle));
  // A creation that fails has no handle to destroy and costs 5. When tying the stream fails, the
  // handle exists already and has to be destroyed: create, set and destroy make 15. The destroy
  // line shows one live stream, the one the test itself still holds.
  const std::vector<Case> cases = {
      {"cublasCreate_v2", 3, "CublasError(CUBLAS_STATUS_ALLOC_FAILED)", {"cublasCreate_v2(out)"}, 5},
      {"cublasSetStream_v2", 7, "CublasError(CUBLAS_STATUS_INVALID_VALUE)",
       {"cublasCreate_v2(out)", "cublasSetStream_v2(0xb1a5, " + stream + ")",
        "cublasDestroy_v2(0xb1a5, streams=1 allocations=0)"},
       15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    recording::reset();
    // The reset above has taken back the status of the previous case; without it the second case
    // would already stop at cublasCreate_v2.
    recording::fail(c.entry, c.status);
    const std::uint64_t fuel0 = __stravel_fuel_used;
    auto b = blas::safe::CudaBlas::create(s.clone());
    ASSERT_TRUE(b.is_err());
    EXPECT_EQ(b.error().to_text().view(), c.printed);
    EXPECT_EQ(log(), c.calls);
    EXPECT_EQ(__stravel_fuel_used - fuel0, c.fuel);
    EXPECT_EQ(s->strong.load(), 1u);
  }
}

// A refused set_stream leaves the object holding the new stream and keeping the one the handle is
// still tied to; a later success gives up both the old ones.
TEST_F(Recorded, CudaBlasSetStreamKeepsTheTiedStreamUntilASuccess) {
  StreamRef s1 = ctx->new_stream().take();
  StreamRef s2 = ctx->new_stream().take();
  StreamRef s3 = ctx->new_stream().take();
  auto count = [](const StreamRef& s) { return s->strong.load(); };
  {
    // After creation the count of s1 is 2, one for the test and one for the object. The reset
    // drops the calls of the creation, so the log and the fuel below cover set_stream alone.
    blas::safe::CudaBlas b = blas::safe::CudaBlas::create(s1.clone()).take();
    recording::reset();
    const std::uint64_t fuel0 = __stravel_fuel_used;
    // Success: the old stream goes at once. The context is not bound: a pending error stays.
    ctx->store_error(700);
    ASSERT_TRUE(b.set_stream(s2.clone()).ok());
    // That 700 is still there shows that set_stream, unlike create, leaves the context alone; it
    // is also cleared here so that it cannot disturb the later steps.
    EXPECT_EQ(ctx->sticky_error.exchange(0), 700u);
    EXPECT_EQ(b.stream.get(), s2.get());
    EXPECT_EQ(count(s1), 1u);
    EXPECT_EQ(count(s2), 2u);
    // The same stream again: the count is where it was before the extra reference.
    ASSERT_TRUE(b.set_stream(b.stream.clone()).ok());
    EXPECT_EQ(count(s2), 2u);
    // Refused: the object holds s3, and s2 (still tied to the handle) stays alive.
    recording::fail("cublasSetStream_v2", 7);
    auto r = b.set_stream(s3.clone());
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().to_text().view(), "CublasError(CUBLAS_STATUS_INVALID_VALUE)");
    // After the refusal the object's stream member and the stream the handle uses differ. Dropping
    // s2 now would leave the handle tied to a stream that may be gone, so its count stays at 2.
    EXPECT_EQ(b.stream.get(), s3.get());
    EXPECT_EQ(count(s2), 2u);
    EXPECT_EQ(count(s3), 2u);
    // Refused again: s3 was never tied and goes; s2 is still kept.
    EXPECT_TRUE(b.set_stream(s1.clone()).is_err());
    EXPECT_EQ(count(s3), 1u);
    EXPECT_EQ(count(s2), 2u);
    EXPECT_EQ(count(s1), 2u);
    // Accepted: both earlier streams are given up.
    recording::fail("cublasSetStream_v2", 0);
    // The handle is now tied to s3, so neither s2, tied until here, nor s1, refused in the last
    // step, is needed any more. Both fall back to the test's own reference.
    ASSERT_TRUE(b.set_stream(s3.clone()).ok());
    EXPECT_EQ(count(s1), 1u);
    EXPECT_EQ(count(s2), 1u);
    EXPECT_EQ(count(s3), 2u);
    // Each call ties the handle to the stream it was given, metered as its binding.
    auto tie = [](const StreamRef& s) {
      return "cublasSetStream_v2(0xb1a5, " + hex(reinterpret_cast<std::uintptr_t>(s->stream_handle)) + ")";
    };
    // Refused calls are in the log like accepted ones, and setting the same stream again is not
    // skipped. That makes five calls at 5 each, the 25 checked next.
    EXPECT_EQ(log(), (Lines{tie(s2), tie(s2), tie(s3), tie(s1), tie(s3)}));
    EXPECT_EQ(__stravel_fuel_used - fuel0, 25u);
  }
  EXPECT_EQ(count(s3), 1u);
}

// The kept stream outlives the handle: the handle is destroyed while the stream still exists.
TEST_F(Recorded, CudaBlasReleaseDestroysTheHandleBeforeAnyKeptStream) {
  StreamRef s1 = ctx->new_stream().take();
  {
    // Both streams are moved in, so the object holds the last references to them. This lets the
    // end of the scope destroy the streams themselves and not merely lower a count.
    blas::safe::CudaBlas b = blas::safe::CudaBlas::create(std::move(s1)).take();
    recording::fail("cublasSetStream_v2", 7);
    StreamRef s2 = ctx->new_stream().take();
    EXPECT_TRUE(b.set_stream(std::move(s2)).is_err());
    // The reset empties the log, leaving room for the destroy call alone. The two streams counted
    // next are the one the handle is tied to and the refused one held by the object.
    recording::reset();
    ASSERT_EQ(counts().streams, 2u);
  }
  // Two streams in this line mean that both were alive while the handle was being destroyed.
  // Members released before the handle would show as a lower number here.
  EXPECT_EQ(log(), Lines{"cublasDestroy_v2(0xb1a5, streams=2 allocations=0)"});
  EXPECT_EQ(counts().streams, 0u);
}

TEST_F(Recorded, CudaBlasPointerModeCallsAreMetered) {
  StreamRef s = ctx->default_stream();
  blas::safe::CudaBlas b = blas::safe::CudaBlas::create(s.clone()).take();
  recording::reset();
  std::uint64_t fuel0 = __stravel_fuel_used;
  ASSERT_TRUE(b.set_pointer_mode(CUBLAS_POINTER_MODE_DEVICE).ok());
  auto mode = b.get_pointer_mode();
  ASSERT_TRUE(mode.ok());
  EXPECT_EQ(mode.value(), CUBLAS_POINTER_MODE_DEVICE);
  EXPECT_EQ(log(), (Lines{"cublasSetPointerMode_v2(0xb1a5, 1)", "cublasGetPointerMode_v2(0xb1a5, out)"}));
  EXPECT_EQ(__stravel_fuel_used - fuel0, 10u);
  // The recorder writes a mode even when told to fail, so this also shows that the written value
  // is not taken for an answer. The failed call costs the same 5 as a successful one.
  recording::fail("cublasGetPointerMode_v2", 14);
  fuel0 = __stravel_fuel_used;
  auto failed = b.get_pointer_mode();
  ASSERT_TRUE(failed.is_err());
  EXPECT_EQ(failed.error().to_text().view(), "CublasError(CUBLAS_STATUS_INTERNAL_ERROR)");
  EXPECT_EQ(__stravel_fuel_used - fuel0, 5u);
}

// A failed destroy faults, in the release and when create gives back a handle cuBLAS would not
// tie to the stream; the stream reference is given up in both.
TEST_F(Recorded, CudaBlasFailedDestroyFaultsAndStillGivesTheStreamUp) {
  struct Case {
    const char* name;
    std::function<void(StreamRef)> run;
    const char* at;
  };
  const std::vector<Case> cases = {
      {"release",
       [](StreamRef s) {
         // The failure is set after the creation, and the object is destroyed at the end of this
         // lambda, so the fault comes out of the release. In the other case both failures have to
         // be set before create, which destroys the handle itself.
         blas::safe::CudaBlas b = blas::safe::CudaBlas::create(std::move(s)).take();
         recording::fail("cublasDestroy_v2", 14);
       },
       "stravel/src/cublas/safe:104:49"},
      {"create refused by set_stream",
       [](StreamRef s) {
         recording::fail("cublasSetStream_v2", 7);
         recording::fail("cublasDestroy_v2", 14);
         auto b = blas::safe::CudaBlas::create(std::move(s));
       },
       "stravel/src/cublas/safe:46:49"},
  };
  StreamRef s = ctx->new_stream().take();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second callable turns its check into the status that comes back: 7 when the stream's
    // count has returned to 1 after the fault, 8 when a reference was lost on the way.
    ChildResult r = fault_in_child([&] { c.run(s.clone()); }, [&] { return s->strong.load() == 1 ? 7 : 8; });
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, report(c.at, "called `Result::unwrap()` on an `Err` value: CublasError(CUBLAS_STATUS_INTERNAL_ERROR)"));
  }
}

// The result layer meters each call exactly as the call's binding does.
TEST_F(Recorded, CublasOperationsAreMeteredAsTheirBindings) {
  const auto n = CUBLAS_OP_N, t = CUBLAS_OP_T;
  const float alpha = 1, beta = 0;
  // The matrix addresses are plain numbers that the recorders print and do not follow, so no
  // device memory is needed. They must not reach a real cuBLAS.
  float* const a = reinterpret_cast<float*>(0xa0);
  float* const b = reinterpret_cast<float*>(0xb0);
  float* const c = reinterpret_cast<float*>(0xc0);
  auto handle = reinterpret_cast<cublasHandle_t>(kBlas);
  struct Case {
    const char* name;
    std::function<bool()> run;
    std::uint64_t charge;
  };
  // The charge of sgemm grows with the sizes: 5 times 2 times 3 times 4 is 120, and m = 0 makes it
  // 0. The charge of dgemm does not: the same sizes cost a flat 5.
  const std::vector<Case> cases = {
      {"sgemm 2x3x4", [&] { return blas::result::sgemm(handle, n, t, 2, 3, 4, &alpha, a, 2, b, 4, &beta, c, 2).ok(); }, 120},
      {"sgemm m=0", [&] { return blas::result::sgemm(handle, n, n, 0, 3, 4, &alpha, a, 1, b, 4, &beta, c, 1).ok(); }, 0},
      {"dgemm 2x3x4",
       [&] {
         const double da = 1, db = 0;
         return blas::result::dgemm(handle, n, n, 2, 3, 4, &da, nullptr, 2, nullptr, 4, &db, nullptr, 2).ok();
       },
       5},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    const std::uint64_t fuel0 = __stravel_fuel_used;
    EXPECT_TRUE(cs.run());
    // The charge is compared per case from a fresh reading, so a wrong one is not hidden by the
    // others.
    EXPECT_EQ(__stravel_fuel_used - fuel0, cs.charge);
  }
  // Every argument in the vendor's order.
  EXPECT_EQ(log()[0], "cublasSgemm_v2(0xb1a5, 0, 1, 2, 3, 4, " + h(&alpha) + ", 0xa0, 2, 0xb0, 4, " + h(&beta) +
                          ", 0xc0, 2)");
  EXPECT_EQ(log().size(), 3u);  // m = 0 still calls
  // The same signature constant as the binding: a call of each folds it in and out again.
  const std::uint64_t sig0 = __stravel_runtime_signature;
  (void)blas::result::sgemm(handle, n, n, 1, 1, 1, &alpha, a, 1, b, 1, &beta, c, 1);
  // This guards the check that follows: if neither call touched the signature, the values would be
  // equal at the end as well and the comparison would prove nothing.
  EXPECT_NE(__stravel_runtime_signature, sig0);
  (void)blas::sys::loaded::cublasSgemm_v2(handle, n, n, 1, 1, 1, &alpha, a, 1, b, 1, &beta, c, 1);
  EXPECT_EQ(__stravel_runtime_signature, sig0);
  // A refused call is its status, charged all the same.
  recording::fail("cublasGemmStridedBatchedEx", 13);
  const std::uint64_t fuel0 = __stravel_fuel_used;
  // The three matrices have different data types, which the log shows as 0, 2 and 1, so exchanged
  // type arguments are noticed. The compute type and the algorithm come last, as 68 and -1.
  auto r = blas::result::gemm_strided_batched_ex(handle, n, t, 2, 3, 4, &alpha, a, CUDA_R_32F, 2, 6, b, CUDA_R_16F, 4,
                                                 12, &beta, c, CUDA_R_64F, 2, 8, 5, CUBLAS_COMPUTE_32F,
                                                 CUBLAS_GEMM_DEFAULT);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().to_text().view(), "CublasError(CUBLAS_STATUS_EXECUTION_FAILED)");
  EXPECT_EQ(__stravel_fuel_used - fuel0, 5u);
  // The earlier calls are still in the log, as there was no reset, so the last line is the one to
  // look at.
  EXPECT_EQ(log().back(), "cublasGemmStridedBatchedEx(0xb1a5, 0, 1, 2, 3, 4, " + h(&alpha) + ", 0xa0, 0, 2, 6, 0xb0, 2, 4, 12, " +
                              h(&beta) + ", 0xc0, 1, 2, 8, 5, 68, -1)");
}

// =================================================================================================
// cuBLASLt

TEST_F(Recorded, MatmulPassesBetaInTheEighthPlace) {
  // Every argument gets a number of its own, so the log shows where each one ended up. The wrapper
  // takes beta, 0xbe, right after alpha, while the vendor's call has it after the layout of B;
  // mixing up the two orders would compile, as these are all untyped pointers.
  auto p = [](std::uintptr_t v) { return reinterpret_cast<void*>(v); };
  auto layout = [](std::uintptr_t v) { return reinterpret_cast<cublasLtMatrixLayout_t>(v); };
  const auto* algo = reinterpret_cast<const cublasLtMatmulAlgo_t*>(0xa190);
  const std::uint64_t fuel0 = __stravel_fuel_used;
  auto r = lt::result::matmul(reinterpret_cast<cublasLtHandle_t>(kLt), reinterpret_cast<cublasLtMatmulDesc_t>(kDesc),
                              p(0xa1), p(0xbe), p(0xa), layout(0xa2), p(0xb), layout(0xb2), p(0xc), layout(0xc2),
                              p(0xd), layout(0xd2), algo, p(0x3000), 4194304, reinterpret_cast<cudaStream_t>(0x5));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(log(), Lines{"cublasLtMatmul(0x17, 0xde5c, 0xa1, 0xa, 0xa2, 0xb, 0xb2, 0xbe, 0xc, 0xc2, 0xd, 0xd2, "
                         "0xa190, 0x3000, 4194304, 0x5)"});
  EXPECT_EQ(__stravel_fuel_used, fuel0);  // cuBLASLt is not metered
}

TEST_F(Recorded, HeuristicAsksForOneRecordAndChecksIt) {
  struct Case {
    const char* name;
    std::uint32_t status;
    HeuristicAnswer answer;
    std::optional<std::string> error;
  };
  // The rows cover the checks one by one. A count of 0 is an error although the call succeeded, a
  // failed state inside the record is reported as that state, and a failed call gives its own
  // status even though the recorder has filled in a good record.
  const std::vector<Case> cases = {
      {"one record", 0, {1, CUBLAS_STATUS_SUCCESS}, std::nullopt},
      {"no record", 0, {0, CUBLAS_STATUS_SUCCESS}, "CublasError(CUBLAS_STATUS_NOT_SUPPORTED)"},
      {"a record that failed", 0, {1, CUBLAS_STATUS_ARCH_MISMATCH}, "CublasError(CUBLAS_STATUS_ARCH_MISMATCH)"},
      {"the call failed", 7, {1, CUBLAS_STATUS_SUCCESS}, "CublasError(CUBLAS_STATUS_INVALID_VALUE)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recording::reset();
    // A status of 0 set this way is a success, so the same line serves the cases in which the call
    // itself does not fail.
    recording::fail("cublasLtMatmulAlgoGetHeuristic", c.status);
    g_answer = c.answer;
    auto r = lt::result::get_matmul_algo_heuristic(
        reinterpret_cast<cublasLtHandle_t>(kLt), reinterpret_cast<cublasLtMatmulDesc_t>(kDesc),
        reinterpret_cast<cublasLtMatrixLayout_t>(0xa), reinterpret_cast<cublasLtMatrixLayout_t>(0xb),
        reinterpret_cast<cublasLtMatrixLayout_t>(0xc), reinterpret_cast<cublasLtMatrixLayout_t>(0xd),
        reinterpret_cast<cublasLtMatmulPreference_t>(kPref));
    // The 1 before out is the number of records asked for. It must match the space offered, since
    // the library may write up to that many.
    EXPECT_EQ(log(), Lines{"cublasLtMatmulAlgoGetHeuristic(0x17, 0xde5c, 0xa, 0xb, 0xc, 0xd, 0x9ef, 1, out, count)"});
    if (c.error) {
      ASSERT_TRUE(r.is_err());
      EXPECT_EQ(r.error().to_text().view(), *c.error);
    } else {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r.value().workspaceSize, 777u);
      EXPECT_EQ(r.value().wavesCount, 0.5f);
    }
  }
}

TEST_F(Recorded, SetBatchStopsAtAFailedCount) {
  struct Case {
    const char* name;
    std::uint32_t status;  // of every layout attribute call
    Lines calls;
  };
  // The last number is the width in bytes: the count is written as 4 bytes, the stride as 8. A
  // wrong width would be refused by the real library or would read beyond the variable.
  const std::string count = "cublasLtMatrixLayoutSetAttribute(0x1a0, 5, 3, 4)";
  const std::string stride = "cublasLtMatrixLayoutSetAttribute(0x1a0, 6, 20, 8)";
  for (const Case& c : {Case{"both set", 0, {count, stride}}, Case{"count refused", 7, {count}}}) {
    SCOPED_TRACE(c.name);
    lt::safe::MatrixLayout l = lt::safe::MatrixLayout::create(CUDA_R_32F, 4, 5, 4).take();
    recording::reset();
    // The status applies to both attribute calls, as the layout recorder does not tell them apart.
    // The test can still see where set_batch stops: with the count refused, the log has one line
    // instead of two.
    recording::fail("cublasLtMatrixLayoutSetAttribute", c.status);
    auto r = l.set_batch(3, 20);
    EXPECT_EQ(r.ok(), c.status == 0);
    EXPECT_EQ(log(), c.calls);
    // The refusal is withdrawn before the layout is released at the end of the loop body. The
    // destroy call is still logged there, and the reset after the next creation removes it.
    recording::reset();
  }
}

TEST_F(Recorded, DescriptorSettersWriteTheirAttributesInOrder) {
  using A = std::optional<lt::safe::Activation>;
  const std::uint64_t bias = 0x7000;
  // Builds the log line of one attribute call. Values are printed in decimal, as value_of does, so
  // the bias 0x7000 appears as 28672.
  auto attr = [](int number, long long value, int size) {
    return "cublasLtMatmulDescSetAttribute(0xde5c, " + std::to_string(number) + ", " + std::to_string(value) + ", " +
           std::to_string(size) + ")";
  };
  struct Case {
    const char* name;
    std::function<bool(lt::safe::MatmulDesc&)> run;
    const char* refused;  // an attribute number refused with status 7, or null
    Lines calls;
  };
  // The bias address goes first, then its stride, then the epilogue code, and the first refusal
  // ends the sequence. A refused bias or stride thus leaves the code unwritten, so the descriptor
  // does not ask for a bias it lacks. A stride without a bias is dropped: Relu with one writes
  // just code 2.
  const std::vector<Case> cases = {
      {"transpose A", [](auto& d) { return d.set_transpose(1, lt::safe::Operand::A).ok(); }, nullptr, {attr(3, 1, 4)}},
      {"transpose B", [](auto& d) { return d.set_transpose(0, lt::safe::Operand::B).ok(); }, nullptr, {attr(4, 0, 4)}},
      {"gelu, bias", [&](auto& d) { return d.set_epilogue(lt::safe::Activation::Gelu, &bias, std::nullopt).ok(); },
       nullptr, {attr(8, 0x7000, 8), attr(7, 36, 4)}},
      {"bias, stride", [&](auto& d) { return d.set_epilogue(A(), &bias, 96).ok(); }, nullptr,
       {attr(8, 0x7000, 8), attr(10, 96, 8), attr(7, 4, 4)}},
      {"relu, stride, no bias", [&](auto& d) { return d.set_epilogue(lt::safe::Activation::Relu, nullptr, 96).ok(); },
       nullptr, {attr(7, 2, 4)}},
      {"bias refused", [&](auto& d) { return d.set_epilogue(A(), &bias, 96).ok(); }, "desc 8", {attr(8, 0x7000, 8)}},
      {"stride refused", [&](auto& d) { return d.set_epilogue(A(), &bias, 96).ok(); }, "desc 10",
       {attr(8, 0x7000, 8), attr(10, 96, 8)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lt::safe::MatmulDesc d = lt::safe::MatmulDesc::create(CUBLAS_COMPUTE_32F, CUDA_R_32F).take();
    recording::reset();
    // The key names a single attribute, so calls before it still succeed: with desc 10 refused,
    // the bias is written and the log ends at the stride.
    if (c.refused) recording::fail(c.refused, 7);
    EXPECT_EQ(c.run(d), c.refused == nullptr);
    EXPECT_EQ(log(), c.calls);
    recording::reset();
  }
  lt::safe::MatmulPref p = lt::safe::MatmulPref::create().take();
  recording::reset();
  ASSERT_TRUE(p.set_workspace_size(33554432).ok());
  EXPECT_EQ(log(), Lines{"cublasLtMatmulPreferenceSetAttribute(0x9ef, 1, 33554432, 8)"});
}

// A failed destroy of a descriptor is an expectation fault naming its kind; it unwinds also from a
// descriptor still held in its result.
TEST_F(Recorded, DescriptorDestroyFaults) {
  struct Case {
    const char* entry;
    std::function<void()> make;
    std::string message;
    std::uint32_t line;
  };
  // Two of the cases leave the object inside its result and one takes it out, so both ways of
  // holding a descriptor are released. The last number is the line that the fault has to report.
  const std::vector<Case> cases = {
      {"cublasLtMatrixLayoutDestroy", [] { auto l = lt::safe::MatrixLayout::create(CUDA_R_32F, 2, 2, 2); },
       "Unable to destroy matrix layout", 75},
      {"cublasLtMatmulDescDestroy", [] { lt::safe::MatmulDesc d = lt::safe::MatmulDesc::create(CUBLAS_COMPUTE_32F, CUDA_R_32F).take(); },
       "Unable to destroy matmul desc", 131},
      {"cublasLtMatmulPreferenceDestroy", [] { auto p = lt::safe::MatmulPref::create(); },
       "Unable to destroy matmul pref", 187},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // The failure is set inside the callable, before the object is made; the object goes out of
    // scope at the end of make, and that is where the destroy fails.
    ChildResult r = fault_in_child([&] {
      recording::fail(c.entry, 14);
      c.make();
    });
    // No check is passed here, so the status is that of a fault nobody caught, 101, and not the 7
    // or 8 that other tests choose.
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(r.out, report("stravel/src/cublaslt/safe:" + std::to_string(c.line) + ":14",
                            c.message + ": CublasError(CUBLAS_STATUS_INTERNAL_ERROR)"));
  }
}

TEST_F(Recorded, CudaBlasLtOwnsItsWorkspaceAndDestroysTheHandleFirst) {
  // Tracking has to be on before the workspace is allocated, or its bytes would be missing from
  // the usage checked below.
  ctx->enable_memory_tracking(0);
  StreamRef s = ctx->new_stream().take();
  const std::uint64_t fuel0 = __stravel_fuel_used;
  {
    auto made = lt::safe::CudaBlasLT::create(s.clone());
    ASSERT_TRUE(made.ok());
    lt::safe::CudaBlasLT& b = made.value();
    EXPECT_EQ(b.handle, reinterpret_cast<cublasLtHandle_t>(kLt));
    // The workspace is 4 times 1024 times 1024 bytes. The buffer's length and the context's usage
    // give the same number, so the length is counted in bytes.
    EXPECT_EQ(b.workspace.size, 4194304u);
    EXPECT_EQ(b.workspace.buffer.len, 4194304u);
    EXPECT_EQ(b.stream.get(), s.get());
    EXPECT_EQ(s->strong.load(), 3u);  // the handle's and the workspace buffer's
    EXPECT_EQ(ctx->get_device_memory_usage(), 4194304u);
    // Creation makes a single library call: a cuBLASLt handle is not tied to a stream, which is
    // instead an argument of each matmul.
    EXPECT_EQ(log(), Lines{"cublasLtCreate(out)"});
  }
  // Destroyed while the workspace still existed.
  EXPECT_EQ(log(), (Lines{"cublasLtCreate(out)", "cublasLtDestroy(0x17, streams=1 allocations=1)"}));
  // The stream is brought up to date first, so that a free queued on it has run before the
  // allocations are counted.
  ASSERT_TRUE(s->synchronize().ok());
  EXPECT_EQ(counts().allocations, 0u);
  EXPECT_EQ(ctx->get_device_memory_usage(), 0u);
  EXPECT_EQ(s->strong.load(), 1u);
  EXPECT_EQ(__stravel_fuel_used, fuel0);
}

TEST_F(Recorded, CudaBlasLtRefusedCreateGivesTheStreamBack) {
  StreamRef s = ctx->default_stream();
  recording::fail("cublasLtCreate", 1);
  auto made = lt::safe::CudaBlasLT::create(s.clone());
  ASSERT_TRUE(made.is_err());
  EXPECT_EQ(made.error().to_text().view(), "CublasError(CUBLAS_STATUS_NOT_INITIALIZED)");
  EXPECT_EQ(s->strong.load(), 1u);
  // A refused handle leaves nothing behind: the workspace is allocated after the handle exists, so
  // there is no buffer to free.
  EXPECT_EQ(counts().allocations, 0u);
}

// The workspace fails on a pending sticky error: the new handle is destroyed, then the required
// result faults; the stream reference is given back while it unwinds.
TEST_F(Recorded, CudaBlasLtWithoutWorkspaceDestroysItsHandleThenFaults) {
  StreamRef s = ctx->default_stream();
  support::Text expected_error;
  // The expected text is made by the error's own formatter, so this test depends on how the fault
  // wraps the error and not on the wording for code 700.
  result::DriverError{700}.debug_fmt(expected_error);
  ChildResult r = fault_in_child(
      [&] {
        // The pending error does not stop cublasLtCreate, so the failure comes at the workspace,
        // when a handle already exists.
        ctx->store_error(700);
        auto made = lt::safe::CudaBlasLT::create(s.clone());
      },
      [&] {
        // The destroy line must show no allocation, since the workspace was never made, and no
        // stream, as the default stream is not among those the driver counts. The sticky error
        // must be 0 because the failed allocation took it out to report it.
        const bool ok = log() == Lines{"cublasLtCreate(out)", "cublasLtDestroy(0x17, streams=0 allocations=0)"} &&
                        s->strong.load() == 1 && ctx->sticky_error.load() == 0;
        return ok ? 7 : 8;
      });
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.out, report("stravel/src/cublaslt/safe:38:31",
                          "called `Result::unwrap()` on an `Err` value: " + std::string(expected_error.view())));
}

TEST_F(Recorded, CudaBlasLtFailedDestroyFaultsAndStillReleasesTheRest) {
  ctx->enable_memory_tracking(0);
  StreamRef s = ctx->new_stream().take();
  ChildResult r = fault_in_child(
      [&] {
        // Creation has to succeed before the failure is set, as the fault wanted here is the one
        // from the release at the end of this callable.
        lt::safe::CudaBlasLT b = lt::safe::CudaBlasLT::create(s.clone()).take();
        recording::fail("cublasLtDestroy", 14);
      },
      [&] {
        // The conditions run from left to right, so the stream is synchronized before the
        // allocations are counted. Together they show that the workspace buffer and both stream
        // references are released even though the handle's destroy has faulted before them.
        const bool ok = s->synchronize().ok() && counts().allocations == 0 && ctx->get_device_memory_usage() == 0 &&
                        s->strong.load() == 1;
        return ok ? 7 : 8;
      });
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.out, report("stravel/src/cublaslt/safe:52:52",
                          "called `Result::unwrap()` on an `Err` value: CublasError(CUBLAS_STATUS_INTERNAL_ERROR)"));
}

}  // namespace
}  // namespace stravel_safe_test
