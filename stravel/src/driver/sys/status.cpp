// Printed names of the driver statuses.
#include "stravel/driver/sys.h"
#include "support/text.h"

namespace stravel::driver::sys {

namespace {

// Indexed directly by status, so 916 entries cover 0 to 915.
struct Names {
  const char* by_value[916];
};

consteval Names make_names() {
  Names n{};
#define STRAVEL_STATUS(name, value) \
  if ((value) <= 915) n.by_value[value] = #name;
#include "stravel/driver/sys/status.def"
  return n;
}

constexpr Names kNames = make_names();

consteval std::size_t count_members() {
  std::size_t c = 0;
#define STRAVEL_STATUS(name, value) ++c;
#include "stravel/driver/sys/status.def"
  return c;
}
static_assert(count_members() == kStatusCount);

}  // namespace

// Returns null for a gap in the table as well as for an unknown large value, so callers must test
// the result.
const char* status_name(std::uint32_t status) noexcept {
  if (status <= 915) return kNames.by_value[status];
  if (status == CUDA_ERROR_UNKNOWN) return "CUDA_ERROR_UNKNOWN";
  if (status == NEMBRA_ERROR_OUT_OF_FUEL) return "NEMBRA_ERROR_OUT_OF_FUEL";
  return nullptr;
}

// A status without a name prints as its number, in the form cudaError_enum(N).
void append_status_name(support::Text& out, std::uint32_t status) {
  if (const char* name = status_name(status)) {
    out.append(name);
  } else {
    out.append("cudaError_enum(").append_u64(status).append(')');
  }
}

}  // namespace stravel::driver::sys
