// CudaRng: a cuRAND generator that works on one CudaStream's queue. It holds a counted reference
// of that stream, is moved and never copied, and destroys its generator when released.
//
//   auto rng = CudaRng::create(seed, ctx->default_stream());   // Result<CudaRng>
//   auto r = UniformFill<float>::fill(rng.value().generator, out, n);
#pragma once
#include <cstdint>
#include <utility>

#include "stravel/curand/result.h"
#include "stravel/driver/safe/core.h"

namespace stravel::curand::safe {

using result::CurandError;
using result::Generator;
using result::Result;

class CudaRng {
 public:
  // Binds the stream's context to the calling thread (failures are kept in the context, never
  // returned), creates a default pseudo-random generator, ties it to the stream and seeds it. On
  // a failure everything made so far is given up, the stream reference included.
  static Result<CudaRng> create(std::uint64_t seed, driver::safe::StreamRef stream);

  // Moves the generator to another stream. The previous stream reference is given up only once
  // cuRAND has accepted the new stream; after a refusal the generator still works on the
  // previous stream, which is then kept alive until the release.
  Result<void> set_stream(driver::safe::StreamRef stream);
  Result<void> set_seed(std::uint64_t seed) const;
  Result<void> set_offset(std::uint64_t offset) const;

  CudaRng(CudaRng&& o) noexcept
      : stream(std::move(o.stream)),
        generator(o.generator),
        bound_stream_(std::move(o.bound_stream_)) {
    o.generator = nullptr;
  }
  CudaRng(const CudaRng&) = delete;
  CudaRng& operator=(const CudaRng&) = delete;
  CudaRng& operator=(CudaRng&&) = delete;
  // Destroys the generator (a failure is a fault), then gives up the stream references, also
  // while that fault unwinds.
  ~CudaRng() noexcept(false);

  driver::safe::StreamRef stream;
  Generator generator = nullptr;

 private:
  CudaRng(driver::safe::StreamRef s, Generator g) noexcept
      : stream(std::move(s)), generator(g) {}

  // The stream the generator is still tied to after a refused set_stream (empty otherwise).
  driver::safe::StreamRef bound_stream_;
};

}  // namespace stravel::curand::safe
