// Initialisation, status texts, devices and contexts.
#include "device_model.h"
#include "state.h"

namespace cpu_driver {
namespace {

// Returns null for a status without a fixed text, which describe takes as the signal to build one
// from the status name.
const char* description(std::uint32_t status) {
  switch (status) {
    case CUDA_SUCCESS: return "no error";
    case CUDA_ERROR_INVALID_VALUE: return "invalid argument";
    case CUDA_ERROR_OUT_OF_MEMORY: return "out of memory";
    case CUDA_ERROR_NOT_INITIALIZED: return "initialization error";
    case CUDA_ERROR_DEINITIALIZED: return "driver shutting down";
    case CUDA_ERROR_NO_DEVICE: return "no CUDA-capable device is detected";
    case CUDA_ERROR_INVALID_DEVICE: return "invalid device ordinal";
    case CUDA_ERROR_INVALID_IMAGE: return "device kernel image is invalid";
    case CUDA_ERROR_INVALID_CONTEXT: return "invalid device context";
    case CUDA_ERROR_FILE_NOT_FOUND: return "file not found";
    case CUDA_ERROR_INVALID_HANDLE: return "invalid resource handle";
    case CUDA_ERROR_NOT_FOUND: return "named symbol not found";
    case CUDA_ERROR_NOT_READY: return "device not ready";
    case CUDA_ERROR_ILLEGAL_ADDRESS: return "an illegal memory access was encountered";
    case CUDA_ERROR_LAUNCH_FAILED: return "unspecified launch failure";
    case CUDA_ERROR_NOT_PERMITTED: return "operation not permitted";
    case CUDA_ERROR_NOT_SUPPORTED: return "operation not supported";
    case CUDA_ERROR_UNKNOWN: return "unknown error";
    default: return nullptr;
  }
}

const char* driver_status_name(std::uint32_t status) {
  switch (status) {
#define STRAVEL_STATUS(name, value) \
  case value: return #name;
#include "stravel/driver/sys/status.def"
    default: return nullptr;
  }
}

// Known driver statuses: the named ones except the system's own 1000.
bool driver_knows(std::uint32_t status) { return status != NEMBRA_ERROR_OUT_OF_FUEL && driver_status_name(status) != nullptr; }

// The map is allocated once and never freed, so text pointers handed out by cuGetErrorString stay
// usable even during static destruction at process exit.
std::map<std::uint32_t, std::string>& generic_descriptions() {
  static auto* m = new std::map<std::uint32_t, std::string>();
  return *m;
}

// A description for every named status: the fixed ones above, else the name in words.
const char* describe(State& s, std::uint32_t status) {
  if (const char* d = description(status)) return d;
  auto& m = generic_descriptions();
  auto it = m.find(status);
  if (it != m.end()) return it->second.c_str();
  // The status must have a name, because building a std::string from null is undefined.
  // cuGetErrorString ensures this by checking driver_knows first.
  std::string name = driver_status_name(status);
  const std::string prefix = "CUDA_ERROR_";
  // CUDA_ERROR_ILLEGAL_STATE, which has no fixed text, loses its prefix here and leaves the loop
  // below as "illegal state".
  if (name.rfind(prefix, 0) == 0) name = name.substr(prefix.size());
  for (char& c : name) c = c == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The pointer refers to the string inside the map, not to the local name. Map nodes do not move
  // when others are inserted, so earlier results survive later additions.
  return m.emplace(status, name).first->second.c_str();
}

}  // namespace

namespace entry {

CUresult cuInit(unsigned int Flags) {
  State& s = st();
  if (Flags != 0) return CUDA_ERROR_INVALID_VALUE;
  s.initialized = true;
  return CUDA_SUCCESS;
}

// CUDA encodes versions as 1000 * major + 10 * minor, so 12060 reads as 12.6. The answer is
// constant and needs no state, hence no use of S.
CUresult cuDriverGetVersion(int* driverVersion) {
  if (driverVersion == nullptr) return CUDA_ERROR_INVALID_VALUE;
  *driverVersion = 12060;
  return CUDA_SUCCESS;
}

CUresult cuGetErrorName(CUresult error, const char** pStr) {
  if (pStr == nullptr) return CUDA_ERROR_INVALID_VALUE;
  // The system's own status is refused here although driver_status_name has a name for it. On
  // refusal the output is set to null, so the caller is not left with an old pointer.
  if (!driver_knows(error)) {
    *pStr = nullptr;
    return CUDA_ERROR_INVALID_VALUE;
  }
  *pStr = driver_status_name(error);
  return CUDA_SUCCESS;
}

CUresult cuGetErrorString(CUresult error, const char** pStr) {
  State& s = st();
  if (pStr == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (!driver_knows(error)) {
    *pStr = nullptr;
    return CUDA_ERROR_INVALID_VALUE;
  }
  *pStr = describe(s, error);
  return CUDA_SUCCESS;
}

// Devices

CUresult cuDeviceGetCount(int* count) {
  State& s = st();
  if (count == nullptr) return CUDA_ERROR_INVALID_VALUE;
  *count = s.device_count;
  return CUDA_SUCCESS;
}

CUresult cuDeviceGet(CUdevice* device, int ordinal) {
  State& s = st();
  if (device == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (!device_ok(s, ordinal)) return CUDA_ERROR_INVALID_DEVICE;
  *device = ordinal;
  return CUDA_SUCCESS;
}

CUresult cuDeviceGetAttribute(int* pi, CUdevice_attribute attrib, CUdevice dev) {
  State& s = st();
  if (pi == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (!device_ok(s, dev)) return CUDA_ERROR_INVALID_DEVICE;
  // The model's values the driver header has no names for.
  if (attrib == model::kAttrMaxSharedMemoryPerMultiprocessor) {
    *pi = static_cast<int>(model::kSharedPerMultiprocessor);
    return CUDA_SUCCESS;
  }
  if (attrib == model::kAttrMaxBlocksPerMultiprocessor) {
    *pi = model::kMaxBlocksPerMultiprocessor;
    return CUDA_SUCCESS;
  }
  int v = 0;
  switch (attrib) {
    case CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK: v = model::kMaxThreadsPerBlock; break;
    case CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_X: v = 1024; break;
    case CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Y: v = 1024; break;
    case CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Z: v = 64; break;
    case CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_X: v = 0x7fffffff; break;
    case CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Y: v = 65535; break;
    case CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Z: v = 65535; break;
    case CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK: v = static_cast<int>(model::kSharedPerBlock); break;
    case CU_DEVICE_ATTRIBUTE_TOTAL_CONSTANT_MEMORY: v = 64 * 1024; break;
    case CU_DEVICE_ATTRIBUTE_WARP_SIZE: v = model::kWarpSize; break;
    case CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT: v = model::kMultiprocessors; break;
    case CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_MULTIPROCESSOR: v = model::kMaxThreadsPerMultiprocessor; break;
    case CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR: v = 8; break;
    case CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR: v = 0; break;
    case CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED: v = s.memory_pools; break;
    default:
      if (attrib <= 0 || attrib >= 150) return CUDA_ERROR_INVALID_VALUE;
      v = 0;
  }
  *pi = v;
  return CUDA_SUCCESS;
}

CUresult cuDeviceGetName(char* name, int len, CUdevice dev) {
  State& s = st();
  if (name == nullptr || len <= 0) return CUDA_ERROR_INVALID_VALUE;
  if (!device_ok(s, dev)) return CUDA_ERROR_INVALID_DEVICE;
  std::snprintf(name, static_cast<size_t>(len), "Nembra CPU stand-in device %d", dev);
  return CUDA_SUCCESS;
}

CUresult cuDeviceGetUuid(CUuuid* uuid, CUdevice dev) {
  State& s = st();
  if (uuid == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (!device_ok(s, dev)) return CUDA_ERROR_INVALID_DEVICE;
  for (int i = 0; i < 16; ++i) uuid->bytes[i] = static_cast<char>(0x40 + i + 16 * dev);
  return CUDA_SUCCESS;
}
CUresult cuDeviceGetUuid_v2(CUuuid* uuid, CUdevice dev) { return cuDeviceGetUuid(uuid, dev); }

CUresult cuDeviceTotalMem_v2(size_t* bytes, CUdevice dev) {
  State& s = st();
  if (bytes == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (!device_ok(s, dev)) return CUDA_ERROR_INVALID_DEVICE;
  *bytes = s.capacity;
  return CUDA_SUCCESS;
}

CUresult cuDeviceComputeCapability(int* major, int* minor, CUdevice dev) {
  State& s = st();
  if (major == nullptr || minor == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (!device_ok(s, dev)) return CUDA_ERROR_INVALID_DEVICE;
  *major = 8;
  *minor = 0;
  return CUDA_SUCCESS;
}

// Contexts

static std::uint64_t primary_handle(int dev) { return kTagContext | static_cast<std::uint64_t>(dev + 1); }

CUresult cuDevicePrimaryCtxRetain(CUcontext* pctx, CUdevice dev) {
  State& s = st();
  if (pctx == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (!device_ok(s, dev)) return CUDA_ERROR_INVALID_DEVICE;
  Context& c = s.contexts.try_emplace(primary_handle(dev), Context{dev}).first->second;
  ++c.retains;
  *pctx = as_handle<CUcontext>(primary_handle(dev));
  return CUDA_SUCCESS;
}

CUresult cuDevicePrimaryCtxRelease_v2(CUdevice dev) {
  State& s = st();
  if (!device_ok(s, dev)) return CUDA_ERROR_INVALID_DEVICE;
  auto it = s.contexts.find(primary_handle(dev));
  if (it == s.contexts.end() || it->second.retains == 0) return CUDA_ERROR_INVALID_CONTEXT;
  --it->second.retains;
  return CUDA_SUCCESS;
}

CUresult cuDevicePrimaryCtxGetState(CUdevice dev, unsigned int* flags, int* active) {
  State& s = st();
  if (flags == nullptr || active == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (!device_ok(s, dev)) return CUDA_ERROR_INVALID_DEVICE;
  auto it = s.contexts.find(primary_handle(dev));
  *active = it != s.contexts.end() && it->second.retains > 0;
  *flags = it != s.contexts.end() ? it->second.flags : 0;
  return CUDA_SUCCESS;
}

CUresult cuDevicePrimaryCtxSetFlags_v2(CUdevice dev, unsigned int flags) {
  State& s = st();
  if (!device_ok(s, dev)) return CUDA_ERROR_INVALID_DEVICE;
  s.contexts.try_emplace(primary_handle(dev), Context{dev}).first->second.flags = flags;
  return CUDA_SUCCESS;
}

CUresult cuCtxGetCurrent(CUcontext* pctx) {
  if (pctx == nullptr) return CUDA_ERROR_INVALID_VALUE;
  *pctx = as_handle<CUcontext>(t_current);
  return CUDA_SUCCESS;
}

CUresult cuCtxSetCurrent(CUcontext ctx) {
  State& s = st();
  std::uint64_t v = handle_value(ctx);
  if (v != 0) {
    auto it = s.contexts.find(v);
    if (it == s.contexts.end() || it->second.retains == 0) return CUDA_ERROR_INVALID_CONTEXT;
  }
  t_current = v;
  return CUDA_SUCCESS;
}

CUresult cuCtxPushCurrent_v2(CUcontext ctx) {
  State& s = st();
  auto it = s.contexts.find(handle_value(ctx));
  if (it == s.contexts.end() || it->second.retains == 0) return CUDA_ERROR_INVALID_CONTEXT;
  t_stack.push_back(t_current);
  t_current = handle_value(ctx);
  return CUDA_SUCCESS;
}

CUresult cuCtxPopCurrent_v2(CUcontext* pctx) {
  if (t_current == 0) return CUDA_ERROR_INVALID_CONTEXT;
  if (pctx != nullptr) *pctx = as_handle<CUcontext>(t_current);
  // The saved handle must be read before pop_back removes it. A context made current by
  // cuCtxSetCurrent with nothing pushed has no saved predecessor, so popping it leaves none
  // current.
  t_current = t_stack.empty() ? 0 : t_stack.back();
  if (!t_stack.empty()) t_stack.pop_back();
  return CUDA_SUCCESS;
}

CUresult cuCtxGetDevice(CUdevice* device) {
  State& s = st();
  if (device == nullptr) return CUDA_ERROR_INVALID_VALUE;
  Context* c = current_context(s);
  if (c == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  *device = c->device;
  return CUDA_SUCCESS;
}

CUresult cuCtxSynchronize() {
  State& s = st();
  return current_context(s) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_CONTEXT;
}

CUresult cuCtxSetFlags(unsigned int flags) {
  State& s = st();
  Context* c = current_context(s);
  if (c == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  c->flags = flags;
  return CUDA_SUCCESS;
}

CUresult cuCtxGetFlags(unsigned int* flags) {
  State& s = st();
  if (flags == nullptr) return CUDA_ERROR_INVALID_VALUE;
  Context* c = current_context(s);
  if (c == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  *flags = c->flags;
  return CUDA_SUCCESS;
}

}  // namespace entry
}  // namespace cpu_driver
