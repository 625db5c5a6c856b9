// NVRTC programs and kernel text: a Program owns one NVRTC program made from CUDA source text;
// Program::compile turns it, with a CompileSettings record, into kernel text (a Ptx of the
// Compiled form) or a CompileError carrying NVRTC's log. Ptx is the device layer's module input
// (stravel/driver/safe/core.h), loaded with CudaContext::load_module.
//
//   auto p = Program::create(source, "kernels.cu");           // support::Result<Program, CompileError>
//   CompileSettings s;
//   s.gpu_architecture = support::Text("compute_80");
//   auto ptx = Program::compile(p.take(), std::move(s));      // support::Result<Ptx, CompileError>
//   auto module = ctx->load_module(ptx.take());
#pragma once
#include <cstdint>
#include <iosfwd>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "stravel/driver/safe/core.h"
#include "stravel/nvrtc/error.h"
#include "stravel/nvrtc/result.h"
#include "support/result.h"
#include "support/text.h"
#include "support/vec.h"

namespace stravel::nvrtc::safe {

using Ptx = ::stravel::driver::safe::Ptx;
using result::NvrtcError;
using result::ProgramHandle;

// The failure of making or compiling a program.
class CompileError {
 public:
  enum class Kind : std::uint32_t { Creation = 0, Compile = 1, GetLog = 2, GetPtx = 3, Destroy = 4 };

  static CompileError creation(NvrtcError e) { return CompileError(Kind::Creation, e); }
  static CompileError get_log(NvrtcError e) { return CompileError(Kind::GetLog, e); }
  static CompileError get_ptx(NvrtcError e) { return CompileError(Kind::GetPtx, e); }
  static CompileError destroy(NvrtcError e) { return CompileError(Kind::Destroy, e); }
  // A failed compile: the code, the option texts passed to NVRTC, and the log up to its first NUL
  // (the bytes are copied; a NUL is appended).
  static CompileError compile(NvrtcError e, support::Vec<support::Text>&& options, std::string_view log);

  CompileError(CompileError&&) noexcept = default;
  CompileError& operator=(CompileError&&) noexcept = default;

  Kind kind() const { return kind_; }
  NvrtcError nvrtc() const { return nvrtc_; }
  // Compile only (empty otherwise).
  const support::Vec<support::Text>& options() const { return options_; }
  // The log without its terminating NUL (Compile only).
  std::string_view log() const;

  // CompileError { nvrtc: NvrtcError(..), options: ["--opt", ..], log: "..." } for a failed
  // compile; GetPtxError(NvrtcError(..)) and the like for the others. Options are escaped per
  // character, the log per byte.
  void debug_fmt(support::Text& out) const;
  // Exactly the debug form.
  void display_fmt(support::Text& out) const { debug_fmt(out); }
  support::Text to_text() const;
  template <class C, class Tr>
  friend std::basic_ostream<C, Tr>& operator<<(std::basic_ostream<C, Tr>& os, const CompileError& e) {
    return vendor::print_display(os, e);
  }

 private:
  CompileError(Kind k, NvrtcError e) : kind_(k), nvrtc_(e) {}

  Kind kind_;
  NvrtcError nvrtc_;
  support::Vec<support::Text> options_;
  support::Text log_;  // NUL-terminated
};


// The compile options, turned into NVRTC option texts in member order: ftz, prec_sqrt, prec_div,
// fmad, force_fmad, maxrregcount, include_paths, gpu_architecture, extra_options.
struct CompileSettings {
  std::optional<bool> ftz;         // --ftz=true|false
  std::optional<bool> prec_sqrt;   // --prec-sqrt=true|false
  std::optional<bool> prec_div;    // --prec-div=true|false
  std::optional<bool> fmad;        // --fmad=true|false
  std::optional<bool> force_fmad;  // --fmad=true, only when true
  std::optional<std::uint64_t> maxrregcount;     // --maxrregcount=<n>
  support::Vec<support::Text> include_paths;     // --include-path=<path>, each in order
  std::optional<support::Text> gpu_architecture;  // --gpu-architecture=<arch>
  support::Vec<support::Text> extra_options;     // passed unchanged, last

  // The option texts in their fixed order. The include paths and extra options are taken over.
  support::Vec<support::Text> take_options();
};

// One NVRTC program. Its release destroys the program (at most once: the handle is nulled first);
// a failed destroy is a fault.
struct Program {
  support::Text source;  // NUL-terminated copy
  ProgramHandle handle = nullptr;
  std::optional<support::Text> name;  // NUL-terminated copy

  // Copies the source and the name (a NUL byte in either is a fault) and creates the program; a
  // failure is CompileError::creation.
  static support::Result<Program, CompileError> create(std::string_view source,
                                                       std::optional<std::string_view> name = std::nullopt);

  // Compiles with the settings' option texts. An option holding a NUL byte is a fault before NVRTC
  // is called. A failed compile gives the code, the options and the log; a failed fetch of the
  // compiled text gives CompileError::get_ptx. The program is destroyed before this returns,
  // whatever the outcome.
  static support::Result<Ptx, CompileError> compile(Program program, CompileSettings settings);

  Program() = default;
  Program(Program&& o) noexcept
      : source(std::move(o.source)), handle(o.handle), name(std::move(o.name)) {
    o.handle = nullptr;
  }
  Program& operator=(Program&&) = delete;
  Program(const Program&) = delete;
  ~Program() noexcept(false);
};

}  // namespace stravel::nvrtc::safe
