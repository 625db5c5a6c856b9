// NVRTC programs: creation, compilation with settings, release, and the forms of CompileError.
#include <cstring>

#include "stravel/lib.h"
#include "stravel/nvrtc/sys.h"
#include "stravel/nvrtc/safe.h"

namespace stravel::nvrtc::safe {

namespace {

constexpr const char* kFile = "stravel/src/nvrtc/safe";

namespace detail = ::stravel::driver::safe::detail;


// A NUL-terminated copy of `s`; a NUL byte inside it is the shared interior-NUL fault.
support::Text c_copy(std::string_view s, std::uint32_t line) {
  // The check runs before the copy, since a C reader would stop at an inner NUL and silently lose
  // the rest. The reported line is the caller's, passed in as __LINE__.
  detail::check_no_nul(support::Location{kFile, line, 5}, s);
  support::Text t;
  t.append(s).append('\0');
  return t;
}

void append_flag(support::Vec<support::Text>& out, std::string_view prefix, bool v) {
  support::Text t;
  t.append(prefix).append(v ? "true" : "false");
  out.push(std::move(t));
}

constexpr std::string_view kind_name(CompileError::Kind k) {
  switch (k) {
    case CompileError::Kind::Creation: return "CreationError";
    case CompileError::Kind::Compile: return "CompileError";
    case CompileError::Kind::GetLog: return "GetLogError";
    case CompileError::Kind::GetPtx: return "GetPtxError";
    case CompileError::Kind::Destroy: return "DestroyError";
  }
  return "CompileError";
}

}  // namespace

// --- CompileError ------------------------------------------------------------------------------

CompileError CompileError::compile(NvrtcError e, support::Vec<support::Text>&& options, std::string_view log) {
  CompileError out(Kind::Compile, e);
  out.options_ = static_cast<support::Vec<support::Text>&&>(options);
  // The log is stored with one NUL added, so "abc" takes four bytes and an empty log still takes
  // one. log() takes that byte off again.
  out.log_.append(log).append('\0');
  return out;
}

std::string_view CompileError::log() const {
  std::string_view v = log_.view();
  // An empty view has no terminator to drop, and size() - 1 would wrap to a huge count.
  return v.empty() ? v : v.substr(0, v.size() - 1);
}

void CompileError::debug_fmt(support::Text& out) const {
  if (kind_ != Kind::Compile) {
    out.append(kind_name(kind_)).append('(');
    nvrtc_.debug_fmt(out);
    out.append(')');
    return;
  }
  out.append("CompileError { nvrtc: ");
  nvrtc_.debug_fmt(out);
  out.append(", options: [");
  for (std::size_t i = 0; i < options_.size(); ++i) {
    if (i != 0) out.append(", ");
    out.append_debug_str(options_[i].view());
  }
  out.append("], log: ");
  loader::append_quoted_bytes(out, log());
  out.append(" }");
}

support::Text CompileError::to_text() const {
  support::Text t;
  display_fmt(t);
  return t;
}

// --- CompileSettings ---------------------------------------------------------------------------

support::Vec<support::Text> CompileSettings::take_options() {
  support::Vec<support::Text> out;
  if (ftz) append_flag(out, "--ftz=", *ftz);
  if (prec_sqrt) append_flag(out, "--prec-sqrt=", *prec_sqrt);
  if (prec_div) append_flag(out, "--prec-div=", *prec_div);
  if (fmad) append_flag(out, "--fmad=", *fmad);
  if (force_fmad && *force_fmad) out.push(support::Text("--fmad=true"));
  if (maxrregcount) {
    support::Text t("--maxrregcount=");
    t.append_u64(*maxrregcount);
    out.push(std::move(t));
  }
  for (support::Text& path : include_paths) {
    support::Text t("--include-path=");
    t.append(path.view());
    out.push(std::move(t));
  }
  include_paths = support::Vec<support::Text>();
  if (gpu_architecture) {
    support::Text t("--gpu-architecture=");
    t.append(gpu_architecture->view());
    out.push(std::move(t));
  }
  for (support::Text& extra : extra_options) out.push(std::move(extra));
  extra_options = support::Vec<support::Text>();
  return out;
}

// --- Program -----------------------------------------------------------------------------------

support::Result<Program, CompileError> Program::create(std::string_view source, std::optional<std::string_view> name) {
  Program p;
  p.source = c_copy(source, __LINE__);
  if (name) p.name = c_copy(*name, __LINE__);
  result::Result<ProgramHandle> h = result::create_program(p.source.data(), p.name ? p.name->data() : nullptr);
  if (h.is_err()) return CompileError::creation(h.error());
  p.handle = h.value();
  return p;
}

// Destructors are noexcept by default. This one is not, since a failed release panics, and an
// exception leaving it would otherwise end in std::terminate.
Program::~Program() noexcept(false) {
  ProgramHandle h = handle;
  // Cleared before the release, so the handle cannot be released a second time if the call below
  // fails.
  handle = nullptr;
  if (h == nullptr) return;
  result::Result<void> r = result::destroy_program(h);
  if (r.is_err()) vendor::panic_with_error(support::Location{kFile, __LINE__, 30}, vendor::kRequiredResultText, r.error());
}

support::Result<Ptx, CompileError> Program::compile(Program program, CompileSettings settings) {
  // Released on every way out of here: compile is a program's last operation.
  Program p(std::move(program));
  support::Vec<support::Text> options = settings.take_options();

  std::uint32_t status;
  {
    support::Vec<support::Text> copies;
    copies.reserve_exact(options.size());
    for (const support::Text& o : options) copies.push(c_copy(o.view(), __LINE__));
    support::Vec<const char*> argv;
    argv.reserve_exact(copies.size());
    for (const support::Text& c : copies) argv.push(c.data());
    status = static_cast<std::uint32_t>(
        sys::loaded::nvrtcCompileProgram(p.handle, static_cast<int>(argv.size()), argv.empty() ? nullptr : argv.data()));
  }

  if (status != 0) {
    result::Result<support::Vec<std::uint8_t>> log = result::get_program_log(p.handle);
    if (log.is_err()) vendor::panic_with_error(support::Location{kFile, __LINE__, 30}, vendor::kRequiredResultText, log.error());
    const support::Vec<std::uint8_t>& bytes = log.value();
    const void* nul = std::memchr(bytes.data(), 0, bytes.size());
    std::size_t n = nul == nullptr ? bytes.size() : static_cast<const std::uint8_t*>(nul) - bytes.data();
    return CompileError::compile(NvrtcError{status}, static_cast<support::Vec<support::Text>&&>(options),
                                 std::string_view(reinterpret_cast<const char*>(bytes.data()), n));
  }
  options = support::Vec<support::Text>();
  result::Result<support::Vec<std::uint8_t>> ptx = result::get_ptx(p.handle);
  if (ptx.is_err()) return CompileError::get_ptx(ptx.error());
  return Ptx::compiled(ptx.take());
}

}  // namespace stravel::nvrtc::safe
