// CudaRng: creation for a stream, moving between streams, seeding, release.
#include "stravel/curand/safe.h"

namespace stravel::curand::safe {

namespace {
constexpr const char* kFile = "stravel/src/curand/safe";
}  // namespace

Result<CudaRng> CudaRng::create(std::uint64_t seed, driver::safe::StreamRef stream) {
  // Binding failures (and a pending one) stay in the context for its next checked operation.
  stream->context->bind_for_release();
  Result<Generator> g = result::create_generator();
  NEMBRA_TRY(g);
  CudaRng rng(std::move(stream), g.value());
  Result<void> bound = result::set_stream(rng.generator, rng.stream->stream_handle);
  NEMBRA_TRY(bound);
  Result<void> seeded = result::set_seed(rng.generator, seed);
  NEMBRA_TRY(seeded);
  return rng;
}

Result<void> CudaRng::set_stream(driver::safe::StreamRef next) {
  Result<void> r = result::set_stream(generator, next->stream_handle);
  driver::safe::StreamRef previous = std::move(stream);
  stream = std::move(next);
  if (r.ok()) {
    bound_stream_.reset();
  } else if (!bound_stream_) {
    // The generator still works on `previous`: keep it alive.
    bound_stream_ = std::move(previous);
  }
  return r;
}

Result<void> CudaRng::set_seed(std::uint64_t seed) const { return result::set_seed(generator, seed); }

Result<void> CudaRng::set_offset(std::uint64_t offset) const { return result::set_offset(generator, offset); }

CudaRng::~CudaRng() noexcept(false) {
  Generator g = generator;
  generator = nullptr;
  if (g == nullptr) return;
  Result<void> r = result::destroy_generator(g);
  if (r.is_err()) vendor::panic_with_error(support::Location{kFile, __LINE__, 48}, vendor::kRequiredResultText, r.error());
}

}  // namespace stravel::curand::safe
