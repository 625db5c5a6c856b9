// The runtime's status names and the forms of RuntimeError.
#include "stravel/runtime/error.h"

#include <string_view>

#include "stravel/lib.h"

namespace stravel::runtime::sys {

namespace {

// One row of the table: a status value and the name error_name returns for it. The names are
// string literals, so the pointers stay valid for the whole run.
struct Named {
  std::uint32_t value;
  const char* name;
};

// In ascending value order, the last (10000) standing for every value above 999.
constexpr Named kNames[] = {
    {0, "cudaSuccess"},
    {1, "cudaErrorInvalidValue"},
    {2, "cudaErrorMemoryAllocation"},
    {3, "cudaErrorInitializationError"},
    {4, "cudaErrorCudartUnloading"},
    {5, "cudaErrorProfilerDisabled"},
    {6, "cudaErrorProfilerNotInitialized"},
    {7, "cudaErrorProfilerAlreadyStarted"},
    {8, "cudaErrorProfilerAlreadyStopped"},
    {9, "cudaErrorInvalidConfiguration"},
    {12, "cudaErrorInvalidPitchValue"},
    {13, "cudaErrorInvalidSymbol"},
    {16, "cudaErrorInvalidHostPointer"},
    {17, "cudaErrorInvalidDevicePointer"},
    {18, "cudaErrorInvalidTexture"},
    {19, "cudaErrorInvalidTextureBinding"},
    {20, "cudaErrorInvalidChannelDescriptor"},
    {21, "cudaErrorInvalidMemcpyDirection"},
    {22, "cudaErrorAddressOfConstant"},
    {23, "cudaErrorTextureFetchFailed"},
    {24, "cudaErrorTextureNotBound"},
    {25, "cudaErrorSynchronizationError"},
    {26, "cudaErrorInvalidFilterSetting"},
    {27, "cudaErrorInvalidNormSetting"},
    {28, "cudaErrorMixedDeviceExecution"},
    {31, "cudaErrorNotYetImplemented"},
    {32, "cudaErrorMemoryValueTooLarge"},
    {34, "cudaErrorStubLibrary"},
    {35, "cudaErrorInsufficientDriver"},
    {36, "cudaErrorCallRequiresNewerDriver"},
    {37, "cudaErrorInvalidSurface"},
    {43, "cudaErrorDuplicateVariableName"},
    {44, "cudaErrorDuplicateTextureName"},
    {45, "cudaErrorDuplicateSurfaceName"},
    {46, "cudaErrorDevicesUnavailable"},
    {49, "cudaErrorIncompatibleDriverContext"},
    {52, "cudaErrorMissingConfiguration"},
    {53, "cudaErrorPriorLaunchFailure"},
    {65, "cudaErrorLaunchMaxDepthExceeded"},
    {66, "cudaErrorLaunchFileScopedTex"},
    {67, "cudaErrorLaunchFileScopedSurf"},
    {68, "cudaErrorSyncDepthExceeded"},
    {69, "cudaErrorLaunchPendingCountExceeded"},
    {98, "cudaErrorInvalidDeviceFunction"},
    {100, "cudaErrorNoDevice"},
    {101, "cudaErrorInvalidDevice"},
    {102, "cudaErrorDeviceNotLicensed"},
    {103, "cudaErrorSoftwareValidityNotEstablished"},
    {127, "cudaErrorStartupFailure"},
    {200, "cudaErrorInvalidKernelImage"},
    {201, "cudaErrorDeviceUninitialized"},
    {205, "cudaErrorMapBufferObjectFailed"},
    {206, "cudaErrorUnmapBufferObjectFailed"},
    {207, "cudaErrorArrayIsMapped"},
    {208, "cudaErrorAlreadyMapped"},
    {209, "cudaErrorNoKernelImageForDevice"},
    {210, "cudaErrorAlreadyAcquired"},
    {211, "cudaErrorNotMapped"},
    {212, "cudaErrorNotMappedAsArray"},
    {213, "cudaErrorNotMappedAsPointer"},
    {214, "cudaErrorECCUncorrectable"},
    {215, "cudaErrorUnsupportedLimit"},
    {216, "cudaErrorDeviceAlreadyInUse"},
    {217, "cudaErrorPeerAccessUnsupported"},
    {218, "cudaErrorInvalidPtx"},
    {219, "cudaErrorInvalidGraphicsContext"},
    {220, "cudaErrorNvlinkUncorrectable"},
    {221, "cudaErrorJitCompilerNotFound"},
    {222, "cudaErrorUnsupportedPtxVersion"},
    {223, "cudaErrorJitCompilationDisabled"},
    {224, "cudaErrorUnsupportedExecAffinity"},
    {225, "cudaErrorUnsupportedDevSideSync"},
    {300, "cudaErrorInvalidSource"},
    {301, "cudaErrorFileNotFound"},
    {302, "cudaErrorSharedObjectSymbolNotFound"},
    {303, "cudaErrorSharedObjectInitFailed"},
    {304, "cudaErrorOperatingSystem"},
    {400, "cudaErrorInvalidResourceHandle"},
    {401, "cudaErrorIllegalState"},
    {402, "cudaErrorLossyQuery"},
    {500, "cudaErrorSymbolNotFound"},
    {600, "cudaErrorNotReady"},
    {700, "cudaErrorIllegalAddress"},
    {701, "cudaErrorLaunchOutOfResources"},
    {702, "cudaErrorLaunchTimeout"},
    {703, "cudaErrorLaunchIncompatibleTexturing"},
    {704, "cudaErrorPeerAccessAlreadyEnabled"},
    {705, "cudaErrorPeerAccessNotEnabled"},
    {708, "cudaErrorSetOnActiveProcess"},
    {709, "cudaErrorContextIsDestroyed"},
    {710, "cudaErrorAssert"},
    {711, "cudaErrorTooManyPeers"},
    {712, "cudaErrorHostMemoryAlreadyRegistered"},
    {713, "cudaErrorHostMemoryNotRegistered"},
    {714, "cudaErrorHardwareStackError"},
    {715, "cudaErrorIllegalInstruction"},
    {716, "cudaErrorMisalignedAddress"},
    {717, "cudaErrorInvalidAddressSpace"},
    {718, "cudaErrorInvalidPc"},
    {719, "cudaErrorLaunchFailure"},
    {720, "cudaErrorCooperativeLaunchTooLarge"},
    {800, "cudaErrorNotPermitted"},
    {801, "cudaErrorNotSupported"},
    {802, "cudaErrorSystemNotReady"},
    {803, "cudaErrorSystemDriverMismatch"},
    {804, "cudaErrorCompatNotSupportedOnDevice"},
    {805, "cudaErrorMpsConnectionFailed"},
    {806, "cudaErrorMpsRpcFailure"},
    {807, "cudaErrorMpsServerNotReady"},
    {808, "cudaErrorMpsMaxClientsReached"},
    {809, "cudaErrorMpsMaxConnectionsReached"},
    {810, "cudaErrorMpsClientTerminated"},
    {811, "cudaErrorCdpNotSupported"},
    {812, "cudaErrorCdpVersionMismatch"},
    {900, "cudaErrorStreamCaptureUnsupported"},
    {901, "cudaErrorStreamCaptureInvalidated"},
    {902, "cudaErrorStreamCaptureMerge"},
    {903, "cudaErrorStreamCaptureUnmatched"},
    {904, "cudaErrorStreamCaptureUnjoined"},
    {905, "cudaErrorStreamCaptureIsolation"},
    {906, "cudaErrorStreamCaptureImplicit"},
    {907, "cudaErrorCapturedEvent"},
    {908, "cudaErrorStreamCaptureWrongThread"},
    {909, "cudaErrorTimeout"},
    {910, "cudaErrorGraphExecUpdateFailure"},
    {911, "cudaErrorExternalDevice"},
    {912, "cudaErrorInvalidClusterSize"},
    {913, "cudaErrorFunctionNotLoaded"},
    {914, "cudaErrorInvalidResourceType"},
    {915, "cudaErrorInvalidResourceConfiguration"},
    {999, "cudaErrorUnknown"},
    {10000, "cudaErrorApiFailureBase"},
};
// The count is a constant of its own, used below as loop bound and for the last index, so a row
// added without changing it stops the build here.
static_assert(sizeof kNames / sizeof kNames[0] == kErrorNameCount);

// Checks at build time what error_name relies on: strictly rising values, which also rules out
// duplicates, and 10000 in the last row.
consteval bool ascending() {
  for (std::size_t i = 1; i < kErrorNameCount; ++i)
    if (kNames[i].value <= kNames[i - 1].value) return false;
  return kNames[kErrorNameCount - 1].value == 10000;
}
static_assert(ascending());

}  // namespace

// Returns null for a status up to 999 that has no row, so a caller must allow for that. For
// example, 1 gives cudaErrorInvalidValue, 10 gives null, and both 1000 and 10000 give
// cudaErrorApiFailureBase.
const char* error_name(std::uint32_t status) noexcept {
  // Handled first, so that the search below sees only values smaller than the 10000 row, which
  // makes that row a valid upper end.
  if (status > 999) return kNames[kErrorNameCount - 1].name;
  std::size_t lo = 0, hi = kErrorNameCount - 1;  // binary search over the values up to 999
  // Rows before lo are below status and row hi is at or above it, so the loop ends on the first
  // row not below status. Since mid is always less than hi, the range shrinks in each round.
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (kNames[mid].value < status) lo = mid + 1;
    else hi = mid;
  }
  // For status 10 the loop stops at the row for 12, the values differ and the result is null; for
  // 12 the same row matches.
  return kNames[lo].value == status ? kNames[lo].name : nullptr;
}

void append_error_debug(support::Text& out, std::uint32_t status) {
  // The name is null for a gap such as 10, so the prefix and the number are passed along as well.
  vendor::append_status_debug(out, error_name(status), "cudaError", status);
}

}  // namespace stravel::runtime::sys

namespace stravel::runtime::result {

namespace {

// Calls cudaGetErrorName or cudaGetErrorString with the status as the plain 32-bit value it is. A
// status outside the values the vendor's enumeration declares (0x80000000, say) has no value of
// that enumeration type, so it cannot go through the typed binding; the calling convention passes
// the enumeration and a 32-bit integer alike.
template <auto Member>
const char* status_text(std::size_t slot, std::uint32_t status) {
  const sys::loaded::Lib& lib = sys::loaded::culib();
  // Member is a template argument, so the same code serves both entry points, and entry takes the
  // type of the chosen binding.
  auto* entry = lib.*Member;
  // The slot number is needed only here, to tell the fault which entry is absent.
  if (entry == nullptr) sys::loaded::fault_null_slot(slot);
  return reinterpret_cast<const char* (*)(std::uint32_t)>(entry)(status);
}

// Runs at build time in both uses below. It gives the position of the name in the slot list, or
// kSlotCount when the name is not there, which the static_asserts turn into a build error.
constexpr std::size_t slot_of(std::string_view name) {
  for (std::size_t i = 0; i < sys::loaded::kSlotCount; ++i)
    if (sys::loaded::kSlotNames[i] == name) return i;
  return sys::loaded::kSlotCount;
}

}  // namespace

// This asks the loaded runtime, not the table above, so a status the table has no row for is
// passed on too.
Result<vendor::CStr> RuntimeError::error_name() const {
  // The string here and the member in the template argument have to name the same entry; the
  // assertion checks only that the string is in the slot list.
  constexpr std::size_t slot = slot_of("cudaGetErrorName");
  static_assert(slot < sys::loaded::kSlotCount);
  return vendor::CStr::borrow(status_text<&sys::loaded::Lib::cudaGetErrorName>(slot, status));
}

Result<vendor::CStr> RuntimeError::error_string() const {
  constexpr std::size_t slot = slot_of("cudaGetErrorString");
  static_assert(slot < sys::loaded::kSlotCount);
  return vendor::CStr::borrow(status_text<&sys::loaded::Lib::cudaGetErrorString>(slot, status));
}

// Writes RuntimeError(<status>, <description>) on one line or, with alternate set, on four lines,
// where both parts are indented by four spaces and followed by a comma.
void RuntimeError::debug_fmt(support::Text& out, bool alternate) const {
  Result<vendor::CStr> desc = error_string();  // one call per print, never cached
  // If the description cannot be had, an empty text is printed in its place, so the error itself
  // can still be shown. desc stays alive until the text has been written.
  std::string_view text = desc.ok() ? desc.value().view() : std::string_view();
  out.append(alternate ? "RuntimeError(\n    " : "RuntimeError(");
  // This half needs no runtime call, as the name comes from the table above.
  sys::append_error_debug(out, status);
  out.append(alternate ? ",\n    " : ", ");
  loader::append_quoted_bytes(out, text);
  out.append(alternate ? ",\n)" : ")");
}

// The flag is ignored, so display output is always the one-line form.
void RuntimeError::display_fmt(support::Text& out, bool) const { debug_fmt(out, false); }

// Gives the one-line form, at the cost of one call into the runtime for the description.
support::Text RuntimeError::to_text() const {
  support::Text t;
  display_fmt(t);
  return t;
}

}  // namespace stravel::runtime::result
