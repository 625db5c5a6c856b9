// Kernel modules, their functions, and launches.
#include "state.h"

namespace cpu_driver {
namespace {

// Strips spaces, tabs and carriage returns from the end but only spaces and tabs from the front,
// so text with CRLF line ends parses like text with LF ends.
std::string trim(std::string v) {
  while (!v.empty() && (v.back() == '\r' || v.back() == ' ' || v.back() == '\t')) v.pop_back();
  std::size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  return v.substr(i);
}

}  // namespace

// Parses the module text, opens the library it names and registers the result. `*out` is written
// only on success. Each refusal after the context check leaves a reason in `last_load_error`,
// while a null `out` or a missing context leaves the earlier text alone.
CUresult load_module(State& s, CUmodule* out, const std::string& image) {
  if (out == nullptr) return CUDA_ERROR_INVALID_VALUE;
  Context* ctx = current_context(s);
  if (ctx == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  auto fail = [&](std::string why) {
    s.last_load_error = std::move(why);
    return CUDA_ERROR_INVALID_IMAGE;
  };
  std::istringstream in(image);
  std::string line;
  if (!std::getline(in, line) || trim(line) != "nembra-kernel-module") return fail("missing first line");
  std::string library;
  std::set<std::string> omitted;
  std::uint64_t budget = nk::kDefaultGpuFuelBudget;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty()) continue;
    // The split is at the first '=', so a value may itself contain one. Both halves are trimmed:
    // "library = a.so" gives key "library" and value "a.so".
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) return fail("not a key=value line: " + line);
    std::string key = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    // A repeated `library` or `fuel_budget` line replaces the earlier value, whereas the names of
    // repeated `omit` lines add up.
    if (key == "library") {
      library = value;
    } else if (key == "omit") {
      std::size_t start = 0;
      // Walks a comma-separated list and drops empty pieces: "a, b,,c" yields a, b and c. `start`
      // may equal the size after a trailing comma; substr then gives an empty string and the loop
      // ends.
      while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        std::string name = trim(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!name.empty()) omitted.insert(name);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (key == "fuel_budget") {
      char* end = nullptr;
      budget = std::strtoull(value.c_str(), &end, 10);
      // strtoull stops at the first character it cannot use, so "12x" leaves `end` on the x and is
      // refused. An empty value would leave `end` on the terminator and pass as 0, hence its
      // separate test.
      if (value.empty() || *end != '\0') return fail("bad fuel_budget: " + value);
    } else {
      return fail("unknown key: " + key);
    }
  }
  if (library.empty()) return fail("no library line");
  // A library named by its path that cannot be read is a missing file, not a bad image.
  if (library.find('/') != std::string::npos && access(library.c_str(), R_OK) != 0) {
    s.last_load_error = "cannot read kernel library " + library + ": " + std::strerror(errno);
    return CUDA_ERROR_FILE_NOT_FOUND;
  }
  // RTLD_NOW resolves the library's symbols here, so an undefined function fails the load and not
  // a later launch. RTLD_LOCAL keeps its symbols from resolving references in libraries loaded
  // afterwards.
  void* lib = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* e = dlerror();
    return fail(std::string("cannot open kernel library: ") + (e ? e : "?"));
  }
  using TableFn = const nk::KernelTable* (*)();
  auto table_fn = reinterpret_cast<TableFn>(dlsym(lib, "nembra_kernels_table"));
  const nk::KernelTable* table = table_fn ? table_fn() : nullptr;
  // The version is compared before any kernel entry is read, because the table's layout can be
  // relied on only when both sides were built to the same contract.
  if (table == nullptr || table->abi_version != nk::kAbiVersion) {
    dlclose(lib);
    return fail("no kernel table of this contract version in " + library);
  }
  // From here the module owns the library handle, and cuModuleUnload closes it. The table points
  // into that library, so it is usable only while the library stays open.
  Module m{t_current, lib, table, std::move(omitted), std::make_unique<nk::ModuleState>(), {}};
  // The state is cleared before the budget is stored; the other way round the budget would be
  // wiped to zero.
  std::memset(static_cast<void*>(m.state.get()), 0, sizeof(nk::ModuleState));
  m.state->fuel_budget = budget;
  std::uint64_t handle = new_handle(s, kTagModule);
  s.modules.emplace(handle, std::move(m));
  s.last_load_error.clear();
  *out = as_handle<CUmodule>(handle);
  return CUDA_SUCCESS;
}

namespace {

// A launch with its checks done and every parameter read: what a capture keeps.
struct Prepared {
  // The function is kept as a handle and not as a pointer, so a captured launch whose module has
  // been unloaded is detected by a failed lookup in `execute`.
  std::uint64_t function;
  unsigned grid[3], block[3], shared;
  std::vector<std::uint64_t> raw;
};

// Checks everything that can be judged at call time and copies the launch into `p`. On an error
// `p` may be partly filled, so the caller must not use it then.
CUresult prepare(State& s, Prepared& p, CUfunction f, unsigned gx, unsigned gy, unsigned gz, unsigned bx,
                 unsigned by, unsigned bz, unsigned shared, CUstream stream, void** params, void** extra) {
  auto fit = s.functions.find(handle_value(f));
  if (fit == s.functions.end() || s.modules.count(fit->second.module) == 0) return CUDA_ERROR_INVALID_HANDLE;
  if (!stream_ok(s, stream)) return CUDA_ERROR_INVALID_HANDLE;
  if (gx == 0 || gy == 0 || gz == 0 || bx == 0 || by == 0 || bz == 0) return CUDA_ERROR_INVALID_VALUE;
  // The limits per dimension do not bound the product, so both are checked: 32x32x1 is 1024
  // threads and passes, 32x32x2 is 2048 and is refused.
  if (bx > 1024 || by > 1024 || bz > 64 || std::uint64_t(bx) * by * bz > 1024) return CUDA_ERROR_INVALID_VALUE;
  if (gy > 65535 || gz > 65535 || gx > 0x7fffffffu) return CUDA_ERROR_INVALID_VALUE;
  // The same limit as kSharedPerBlock in the device model and the value cuFuncGetAttribute
  // reports; the three have to change together.
  if (shared > 48 * 1024) return CUDA_ERROR_INVALID_VALUE;
  if (extra != nullptr) return CUDA_ERROR_INVALID_VALUE;
  const nk::KernelDesc* desc = fit->second.desc;
  // A kernel without parameters may be launched with a null array, since the loop below then reads
  // nothing.
  if (desc->num_params > 0 && params == nullptr) return CUDA_ERROR_INVALID_VALUE;
  p.function = handle_value(f);
  p.grid[0] = gx, p.grid[1] = gy, p.grid[2] = gz;
  p.block[0] = bx, p.block[1] = by, p.block[2] = bz;
  p.shared = shared;
  // Every parameter is read now, during the call.
  p.raw.assign(desc->num_params, 0);
  for (std::uint32_t i = 0; i < desc->num_params; ++i) {
    if (params[i] == nullptr) return CUDA_ERROR_INVALID_VALUE;
    nk::Param kind = desc->params[i];
    bool wide = kind == nk::Param::U64 || kind == nk::Param::F64 || kind == nk::Param::Buf;
    // Copies raw bits without converting, so floats survive unchanged. The slots were zeroed
    // above, which leaves the unused four bytes of a 32-bit parameter at zero instead of a value
    // from the previous launch.
    std::memcpy(&p.raw[i], params[i], wide ? 8 : 4);
  }
  return CUDA_SUCCESS;
}

// Runs a prepared launch, either at once or when captured work is replayed. Handles and buffer
// addresses are looked up again here, because modules and allocations may have gone since
// `prepare`.
CUresult execute(State& s, const Prepared& p) {
  auto fit = s.functions.find(p.function);
  if (fit == s.functions.end()) return CUDA_ERROR_INVALID_HANDLE;  // unloaded since it was captured
  auto mit = s.modules.find(fit->second.module);
  if (mit == s.modules.end()) return CUDA_ERROR_INVALID_HANDLE;
  Function& fn = fit->second;
  const nk::KernelDesc* desc = fn.desc;
  // Buffers resolve to the allocations live now.
  std::vector<nk::BufView>& bufs = s.launch_bufs;
  // The vector is shared between launches, so each slot is reset; parameters that are not buffers
  // keep the empty view.
  bufs.assign(desc->num_params, nk::BufView{nullptr, 0, 0});
  std::string args;
  for (std::uint32_t i = 0; i < desc->num_params; ++i) {
    nk::Param kind = desc->params[i];
    std::uint64_t v = p.raw[i];
    Allocation* a = kind == nk::Param::Buf ? find_alloc(s, v) : nullptr;
    if (kind == nk::Param::Buf) {
      // The view runs from the given address to the end of its allocation: with base 0x1000, 256
      // bytes and address 0x1040 it starts 64 bytes in and spans 192. An address in no live
      // allocation gets a null view of size zero, and the launch still goes ahead.
      bufs[i] = a != nullptr ? nk::BufView{a->host + (v - a->base), v, a->bytes - (v - a->base)} : nk::BufView{nullptr, v, 0};
    }
    if (s.logging) {
      if (i > 0) args += ", ";
      switch (kind) {
        case nk::Param::U32: args += "u32:" + hex(v, 8); break;
        case nk::Param::F32: args += "f32:" + hex(v, 8); break;
        case nk::Param::U64: args += "u64:" + hex(v, 16); break;
        case nk::Param::F64: args += "f64:" + hex(v, 16); break;
        case nk::Param::Buf:
          if (a != nullptr) args += "buf:#" + std::to_string(a->id) + "+" + std::to_string(v - a->base);
          else args += "buf:none(" + hex(v, 1) + ")";
          break;
      }
    }
  }
  const unsigned gx = p.grid[0], gy = p.grid[1], gz = p.grid[2];
  if (s.logging) {
    // Written before the grid runs, so the line is in the log even when the launch ends in a
    // fault.
    s.log += "launch " + std::string(desc->name) + " grid=(" + std::to_string(gx) + "," + std::to_string(gy) + "," +
             std::to_string(gz) + ") block=(" + std::to_string(p.block[0]) + "," + std::to_string(p.block[1]) + "," +
             std::to_string(p.block[2]) + ") shared=" + std::to_string(p.shared) + " args=[" + args + "]\n";
  }

  std::atomic<std::uint32_t> fault{0};
  // The launch record borrows pointers to the parameters, the buffer views, the module's state and
  // the local `fault`, so nothing may use it after this function returns.
  nk::Launch l{{gx, gy, gz}, {p.block[0], p.block[1], p.block[2]}, p.shared, desc->num_params, p.raw.data(),
               bufs.data(), &fault, mit->second.state.get(), block_tasks(s)};
  run_grid(s, fn, l);
  // Launches that fault are counted too; those refused by the lookups above are not.
  ++s.launches;
  return fault.load() ? CUDA_ERROR_ILLEGAL_ADDRESS : CUDA_SUCCESS;
}

// Validation comes before the capture test, so bad arguments are reported by the launch call
// itself and are not recorded.
CUresult launch(State& s, CUfunction f, unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by,
                unsigned bz, unsigned shared, CUstream stream, void** params, void** extra) {
  // Reused from launch to launch, so a launch allocates nothing once the sizes have been seen.
  static thread_local Prepared p;
  CUresult r = prepare(s, p, f, gx, gy, gz, bx, by, bz, shared, stream, params, extra);
  if (r != CUDA_SUCCESS) return r;
  // The closure takes its own copy of `p`, which the next launch on this thread overwrites.
  // Parameter values are thus fixed at capture time, while buffers resolve at replay.
  if (Stream* c = capturing(s, stream)) return capture(*c, [q = p](State& s2) { return execute(s2, q); });
  return execute(s, p);
}

}  // namespace

namespace entry {

// Modules and functions

CUresult cuModuleLoad(CUmodule* module, const char* fname) {
  State& s = st();
  if (module == nullptr || fname == nullptr) return CUDA_ERROR_INVALID_VALUE;
  std::ifstream f(fname, std::ios::binary);
  if (!f) {
    s.last_load_error = std::string("cannot read ") + fname;
    return CUDA_ERROR_FILE_NOT_FOUND;
  }
  std::stringstream text;
  text << f.rdbuf();
  return load_module(s, module, text.str());
}

CUresult cuModuleLoadData(CUmodule* module, const void* image) {
  State& s = st();
  if (module == nullptr || image == nullptr) return CUDA_ERROR_INVALID_VALUE;
  // The image must be NUL-terminated text, as its length is found by scanning for the terminator.
  return load_module(s, module, std::string(static_cast<const char*>(image)));
}

CUresult cuModuleLoadDataEx(CUmodule* module, const void* image, unsigned int numOptions, CUjit_option* options,
                            void** optionValues) {
  // The option arguments are not read; the result depends on the image alone.
  return cuModuleLoadData(module, image);
}

// Function handles go first, since their descriptors point into the library that dlclose may
// unmap. A launch through one of them afterwards gets CUDA_ERROR_INVALID_HANDLE.
CUresult cuModuleUnload(CUmodule hmod) {
  State& s = st();
  auto it = s.modules.find(handle_value(hmod));
  if (it == s.modules.end()) return CUDA_ERROR_INVALID_HANDLE;
  for (auto& [name, fh] : it->second.functions) s.functions.erase(fh);
  dlclose(it->second.library);
  s.modules.erase(it);
  return CUDA_SUCCESS;
}

// Gives each kernel name one handle per module: the first lookup creates it and later ones return
// the same. Omitted names are refused before the table is searched, so they look as if the library
// lacked them.
CUresult cuModuleGetFunction(CUfunction* hfunc, CUmodule hmod, const char* name) {
  State& s = st();
  if (hfunc == nullptr || name == nullptr) return CUDA_ERROR_INVALID_VALUE;
  auto it = s.modules.find(handle_value(hmod));
  if (it == s.modules.end()) return CUDA_ERROR_INVALID_HANDLE;
  Module& m = it->second;
  auto known = m.functions.find(name);
  if (known != m.functions.end()) {
    *hfunc = as_handle<CUfunction>(known->second);
    return CUDA_SUCCESS;
  }
  if (m.omitted.count(name)) return CUDA_ERROR_NOT_FOUND;
  for (std::uint32_t i = 0; i < m.table->count; ++i) {
    const nk::KernelDesc& d = m.table->kernels[i];
    if (std::strcmp(d.name, name) == 0) {
      std::uint64_t fh = new_handle(s, kTagFunction);
      s.functions.emplace(fh, Function{it->first, &d});
      m.functions.emplace(name, fh);
      *hfunc = as_handle<CUfunction>(fh);
      return CUDA_SUCCESS;
    }
  }
  return CUDA_ERROR_NOT_FOUND;
}

CUresult cuModuleGetFunctionCount(unsigned int* count, CUmodule mod) {
  State& s = st();
  if (count == nullptr) return CUDA_ERROR_INVALID_VALUE;
  auto it = s.modules.find(handle_value(mod));
  if (it == s.modules.end()) return CUDA_ERROR_INVALID_HANDLE;
  // Counts table entries that are not omitted, in line with what cuModuleGetFunction can find.
  // Five kernels with one omitted give 4; omitting a name the table lacks changes nothing.
  unsigned n = 0;
  for (std::uint32_t i = 0; i < it->second.table->count; ++i)
    n += it->second.omitted.count(it->second.table->kernels[i].name) == 0;
  *count = n;
  return CUDA_SUCCESS;
}

// The returned string belongs to the module's library, so it must not be freed or used after the
// module is unloaded.
CUresult cuFuncGetName(const char** name, CUfunction hfunc) {
  State& s = st();
  if (name == nullptr) return CUDA_ERROR_INVALID_VALUE;
  auto it = s.functions.find(handle_value(hfunc));
  if (it == s.functions.end()) return CUDA_ERROR_INVALID_HANDLE;
  *name = it->second.desc->name;
  return CUDA_SUCCESS;
}

CUresult cuFuncGetModule(CUmodule* hmod, CUfunction hfunc) {
  State& s = st();
  if (hmod == nullptr) return CUDA_ERROR_INVALID_VALUE;
  auto it = s.functions.find(handle_value(hfunc));
  if (it == s.functions.end()) return CUDA_ERROR_INVALID_HANDLE;
  *hmod = as_handle<CUmodule>(it->second.module);
  return CUDA_SUCCESS;
}

CUresult cuFuncGetAttribute(int* pi, CUfunction_attribute attrib, CUfunction hfunc) {
  State& s = st();
  if (pi == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (s.functions.count(handle_value(hfunc)) == 0) return CUDA_ERROR_INVALID_HANDLE;
  switch (attrib) {
    // Must agree with the block limit that `prepare` enforces, or callers would size blocks that a
    // launch refuses.
    case CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK: *pi = 1024; return CUDA_SUCCESS;
    case CU_FUNC_ATTRIBUTE_NUM_REGS: *pi = 32; return CUDA_SUCCESS;
    case CU_FUNC_ATTRIBUTE_PTX_VERSION:
    case CU_FUNC_ATTRIBUTE_BINARY_VERSION: *pi = 80; return CUDA_SUCCESS;
    case CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES: *pi = 48 * 1024; return CUDA_SUCCESS;
    default:
      // Numbers from 0 to 20 without a case of their own report 0; anything outside that range is
      // an invalid value.
      if (attrib < 0 || attrib > 20) return CUDA_ERROR_INVALID_VALUE;
      *pi = 0;
      return CUDA_SUCCESS;
  }
}

// Checks its arguments and stores nothing, so cuFuncGetAttribute reports the same values
// afterwards.
CUresult cuFuncSetAttribute(CUfunction hfunc, CUfunction_attribute attrib, int value) {
  State& s = st();
  if (s.functions.count(handle_value(hfunc)) == 0) return CUDA_ERROR_INVALID_HANDLE;
  if (attrib < 0 || attrib > 20) return CUDA_ERROR_INVALID_VALUE;
  return CUDA_SUCCESS;
}

CUresult cuFuncSetCacheConfig(CUfunction hfunc, CUfunc_cache config) {
  State& s = st();
  if (s.functions.count(handle_value(hfunc)) == 0) return CUDA_ERROR_INVALID_HANDLE;
  if (config < CU_FUNC_CACHE_PREFER_NONE || config > CU_FUNC_CACHE_PREFER_EQUAL) return CUDA_ERROR_INVALID_VALUE;
  return CUDA_SUCCESS;
}

// Launches

CUresult cuLaunchKernel(CUfunction f, unsigned int gridDimX, unsigned int gridDimY, unsigned int gridDimZ,
                        unsigned int blockDimX, unsigned int blockDimY, unsigned int blockDimZ,
                        unsigned int sharedMemBytes, CUstream hStream, void** kernelParams, void** extra) {
  State& s = st();
  return launch(s, f, gridDimX, gridDimY, gridDimZ, blockDimX, blockDimY, blockDimZ, sharedMemBytes, hStream,
                kernelParams, extra);
}

CUresult cuLaunchKernelEx(const CUlaunchConfig* config, CUfunction f, void** kernelParams, void** extra) {
  State& s = st();
  if (config == nullptr) return CUDA_ERROR_INVALID_VALUE;
  // Launch attributes are refused outright, before the function handle is looked at, so a caller
  // cannot take one as having been honoured.
  if (config->numAttrs != 0) return CUDA_ERROR_NOT_SUPPORTED;
  return launch(s, f, config->gridDimX, config->gridDimY, config->gridDimZ, config->blockDimX, config->blockDimY,
                config->blockDimZ, config->sharedMemBytes, config->hStream, kernelParams, extra);
}

CUresult cuLaunchCooperativeKernel(CUfunction f, unsigned int gridDimX, unsigned int gridDimY, unsigned int gridDimZ,
                                   unsigned int blockDimX, unsigned int blockDimY, unsigned int blockDimZ,
                                   unsigned int sharedMemBytes, CUstream hStream, void** kernelParams) {
  State& s = st();
  // This entry has no `extra` argument, so null is passed and the launch follows the same path as
  // cuLaunchKernel.
  return launch(s, f, gridDimX, gridDimY, gridDimZ, blockDimX, blockDimY, blockDimZ, sharedMemBytes, hStream,
                kernelParams, nullptr);
}

// Profiler: nothing to collect, but starting and stopping succeed.
CUresult cuProfilerStart() { return CUDA_SUCCESS; }
CUresult cuProfilerStop() { return CUDA_SUCCESS; }

}  // namespace entry
}  // namespace cpu_driver
