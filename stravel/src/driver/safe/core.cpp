// Contexts, streams, events, modules: the device layer's unmetered operations.
#include "stravel/driver/safe/core.h"

#include <cstring>

#include "stravel/driver/result.h"
#include "support/fault.h"
#include "support/heap.h"

namespace stravel::driver::safe {

namespace {

// Called on each failed pass of the lock loops below. On other architectures the body is empty and
// the loops simply spin.
void cpu_relax() {
#if defined(__aarch64__)
  asm volatile("yield");
#elif defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

// A NUL-terminated copy of `s` for the driver; short texts stay on the stack.
class CText {
 public:
  // The pointer from c_str() is valid only while this object lives, so each caller keeps the copy
  // in a local until the driver call has returned.
  explicit CText(std::string_view s) : len_(s.size()) {
    // The NUL counts towards the size: a 127-byte text needs 128 bytes and stays in small_, while
    // a 128-byte text needs 129 and goes to the heap.
    p_ = len_ + 1 <= sizeof small_ ? small_ : static_cast<char*>(support::heap_alloc(len_ + 1, 1));
    std::memcpy(p_, s.data(), len_);
    p_[len_] = 0;
  }
  CText(const CText&) = delete;
  ~CText() {
    // The size and alignment must match those given to heap_alloc, which is why len_ is kept.
    if (p_ != small_) support::heap_release(p_, len_ + 1, 1);
  }
  const char* c_str() const { return p_; }

 private:
  std::size_t len_;
  char* p_;
  char small_[128];
};

// Zero fill is what gives fields their "nothing yet" state: a null stream_handle, no sticky_error,
// a stream_count of 0. Callers set only the fields that differ. The strong count of 1 belongs to
// the caller, who hands it to adopt() without a further retain.
template <class T>
T* new_block() {
  T* b = static_cast<T*>(support::heap_alloc(sizeof(T), alignof(T)));
  std::memset(static_cast<void*>(b), 0, sizeof(T));
  b->strong.store(1, std::memory_order_relaxed);
  b->weak.store(1, std::memory_order_relaxed);
  return b;
}

}  // namespace

namespace detail {

[[noreturn]] void panic_interior_nul(const support::Location& at, std::string_view s, std::size_t pos) {
  support::Text msg;
  msg.append(kFailedResultText).append(": NulError(").append_u64(pos).append(", [");
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i != 0) msg.append(", ");
    msg.append_u64(static_cast<unsigned char>(s[i]));
  }
  msg.append("])");
  support::panic(at, std::move(msg));
}

// A driver string ends at its first NUL, so a text with one inside would be cut short without
// notice. This check panics instead and must run before the text goes into a CText.
void check_no_nul(const support::Location& at, std::string_view s) {
  std::size_t pos = s.find('\0');
  if (pos != std::string_view::npos) panic_interior_nul(at, s, pos);
}

// Walks the text one sequence at a time and stops at the first bad one. The result holds the
// offset where the valid part ends, the length of the bad piece and the total size. A length of 0
// means either that all is valid (offset equals size) or that the text ends in mid-sequence: E2 82
// alone gives {0, 0, 2}.
Utf8Check check_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) { ++i; continue; }
    std::size_t need;
    // The range for the first continuation byte, narrowed for four lead bytes: E0 and F0 raise lo
    // to refuse overlong forms, ED lowers hi to refuse surrogates, and F4 lowers hi to stop at
    // U+10FFFF. Lead bytes 80 to C1 and F5 to FF match no case and are one bad byte.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b == 0xE0) { need = 2; lo = 0xA0; }
    else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) need = 2;
    else if (b == 0xED) { need = 2; hi = 0x9F; }
    else if (b == 0xF0) { need = 3; lo = 0x90; }
    else if (b >= 0xF1 && b <= 0xF3) need = 3;
    else if (b == 0xF4) { need = 3; hi = 0x8F; }
    else return {i, 1, n};
    for (std::size_t j = 1; j <= need; ++j) {
      if (i + j >= n) return {i, 0, n};
      unsigned char c = p[i + j];
      // Only the first continuation byte uses lo and hi; later ones take 80 to BF. The j bytes
      // before the offender form the bad piece: E2 82 41 fails at j = 2 and gives {0, 2, 3}.
      if (c < (j == 1 ? lo : 0x80) || c > (j == 1 ? hi : 0xBF)) return {i, j, n};
    }
    i += need + 1;
  }
  return {n, 0, n};
}

}  // namespace detail

// --- lock --------------------------------------------------------------------------------------

void RwLockedU64::lock_read(const support::Location& at) {
  for (;;) {
    std::uint32_t s = state.load(std::memory_order_relaxed);
    // Readers are counted in state itself, so the count has to stay below kWriteLocked or one more
    // reader would look like a writer. A failed or spurious exchange just goes round again with a
    // fresh load.
    if (s < kWriteLocked - 1 &&
        state.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed))
      break;
    cpu_relax();
  }
  if (poison.load(std::memory_order_relaxed) != 0) {
    // The lock is given up before the panic, otherwise this reader would stay counted and later
    // writers would spin forever.
    unlock_read();
    detail::panic_poisoned(at);
  }
}

void RwLockedU64::lock_write(const support::Location& at) {
  for (;;) {
    // A failed exchange writes the value it found into s, so s must be set to 0 again on each
    // pass. Otherwise the next try could replace a reader count with the write lock.
    std::uint32_t s = 0;
    if (state.compare_exchange_weak(s, kWriteLocked, std::memory_order_acquire, std::memory_order_relaxed)) break;
    cpu_relax();
  }
  if (poison.load(std::memory_order_relaxed) != 0) {
    unlock_write();
    detail::panic_poisoned(at);
  }
}

namespace detail {

void panic_poisoned(const support::Location& at) {
  support::Text msg;
  msg.append(kFailedResultText).append(": PoisonError { .. }");
  support::panic(at, std::move(msg));
}

void panic_failed_result(const support::Location& at, DriverError e) {
  vendor::panic_with_error(at, kFailedResultText, e);
}

void panic_capacity_overflow() {
  support::panic(sites::core::kCapacityOverflow, std::string_view("capacity overflow"));
}

void panic_dst_shorter(const support::Location& at) {
  support::panic(at, std::string_view("assertion failed: dst.len() >= src.len()"));
}

void untrack_device_memory(CudaContext& c, std::uint64_t n, const support::Location& at) {
  c.device_memory_in_use.lock_write(at);
  std::uint64_t& v = c.device_memory_in_use.value;
  // The value is unsigned, so a plain subtraction could wrap to a huge number. With 100 counted,
  // removing 40 leaves 60 and removing 150 leaves 0.
  v -= n < v ? n : v;  // never below what is counted
  c.device_memory_in_use.unlock_write();
  RTSigFuel::remove_device_memory_used(n);
}

}  // namespace detail

// --- events ------------------------------------------------------------------------------------

void CudaEvent::reset() noexcept {
  // A null context marks an event that was already released, which makes a second call harmless.
  if (!context) return;
  context->bind_for_release();
  Result<void> r = result::event::destroy(event_handle);
  // There is no result to return, so a failure is kept in the context and comes out of a later
  // check_err(). The context reference is dropped last because it is still needed here.
  if (r.is_err()) context->store_error(r.error());
  event_handle = nullptr;
  context.reset();
}

Result<void> CudaEvent::record(const CudaStream& stream) const {
  if (!CudaContext::same_context(*context, *stream.context)) return DriverError{kErrorInvalidContext};
  NEMBRA_TRY(context->bind_to_thread());
  return result::event::record(event_handle, stream.stream_handle);
}

Result<void> CudaEvent::synchronize() const {
  NEMBRA_TRY(context->bind_to_thread());
  return result::event::synchronize(event_handle);
}

Result<float> CudaEvent::elapsed_ms(const CudaEvent& start, const CudaEvent& end) {
  if (!CudaContext::same_context(*start.context, *end.context)) return DriverError{kErrorInvalidContext};
  NEMBRA_TRY(start.context->bind_to_thread());
  NEMBRA_TRY(start.synchronize());
  NEMBRA_TRY(end.synchronize());
  return result::event::elapsed(start.event_handle, end.event_handle);
}

// A query that fails gives false just like an event still pending, so false alone doesn't prove
// that work is under way.
bool CudaEvent::is_complete() const { return result::event::query(event_handle).ok(); }

// --- module input --------------------------------------------------------------------------------

Ptx::Ptx(Tag t, std::string_view b) : tag(t), cap(b.size()), ptr(nullptr), len(b.size()) {
  // Empty input allocates nothing and leaves ptr null with cap and len 0.
  if (cap != 0) {
    ptr = static_cast<std::uint8_t*>(support::heap_alloc(cap, 1));
    std::memcpy(ptr, b.data(), cap);
  }
}
Ptx Ptx::compiled(std::string_view image_with_nul) { return Ptx(Compiled, image_with_nul); }
// Takes over the vector's block instead of copying it. The block may be larger than its contents,
// so cap and len are set separately.
Ptx Ptx::compiled(support::Vec<std::uint8_t>&& image_with_nul) {
  Ptx p(Compiled, std::string_view());
  p.len = image_with_nul.size();
  p.cap = image_with_nul.capacity();
  p.ptr = image_with_nul.release_block();
  return p;
}
Ptx Ptx::source(std::string_view text) { return Ptx(Source, text); }
Ptx Ptx::file_path(std::string_view path) { return Ptx(FilePath, path); }

// --- contexts ----------------------------------------------------------------------------------

Result<ContextRef> CudaContext::create(std::uint64_t ordinal) {
  NEMBRA_TRY(result::init());
  Result<sys::CUdevice> dev = result::device::get(static_cast<std::int32_t>(ordinal));
  NEMBRA_TRY(dev);
  Result<sys::CUcontext> primary = result::primary_ctx::retain(dev.value());
  NEMBRA_TRY(primary);
  Result<std::int32_t> pools = result::device::get_attribute(dev.value(), kAttrMemoryPoolsSupported);
  if (pools.is_err()) {
    (void)result::primary_ctx::release(dev.value());
    return pools.error();
  }
  CudaContext* c = new_block<CudaContext>();
  c->context_handle = primary.value();
  c->ordinal = ordinal;
  c->device = dev.value();
  c->event_tracking.store(1, std::memory_order_relaxed);
  c->async_alloc_supported.store(pools.value() > 0 ? 1 : 0, std::memory_order_relaxed);
  ContextRef ref = ContextRef::adopt(c);
  NEMBRA_TRY(c->bind_to_thread());  // `ref` goes: the primary context is given back
  return std::move(ref);
}

Result<std::int32_t> CudaContext::device_count() {
  NEMBRA_TRY(result::init());
  return result::device::get_count();
}

Result<support::Text> CudaContext::name() {
  NEMBRA_TRY(check_err());
  return result::device::get_name(device);
}

Result<result::device::Uuid> CudaContext::uuid() {
  NEMBRA_TRY(check_err());
  return result::device::get_uuid(device);
}

Result<std::int32_t> CudaContext::attribute(std::int32_t attr) {
  NEMBRA_TRY(check_err());
  return result::device::get_attribute(device, attr);
}

// Takes the stored error and clears it in one exchange, so each is reported once and to one
// thread. It may stem from an earlier release rather than from the call that now returns it.
Result<void> CudaContext::check_err() {
  std::uint32_t pending = sticky_error.exchange(0, std::memory_order_relaxed);
  if (pending != 0) return DriverError{pending};
  return Result<void>();
}

Result<void> CudaContext::bind_to_thread() {
  NEMBRA_TRY(check_err());
  Result<sys::CUcontext> cur = result::ctx::get_current();
  NEMBRA_TRY(cur);
  if (cur.value() != nullptr && cur.value() == context_handle) return Result<void>();
  return result::ctx::set_current(context_handle);
}

// The variant for release paths, which can't return an error. Unlike bind_to_thread(), it puts a
// pending error back for a later caller to see, and then leaves the binding as it is.
void CudaContext::bind_for_release() {
  std::uint32_t pending = sticky_error.exchange(0, std::memory_order_relaxed);
  if (pending != 0) {
    store_error(pending);
    return;
  }
  Result<sys::CUcontext> cur = result::ctx::get_current();
  if (cur.is_err()) {
    store_error(cur.error());
    return;
  }
  if (cur.value() != nullptr && cur.value() == context_handle) return;
  Result<void> set = result::ctx::set_current(context_handle);
  if (set.is_err()) store_error(set.error());
}

Result<void> CudaContext::synchronize() {
  NEMBRA_TRY(bind_to_thread());
  return result::ctx::synchronize();
}

Result<void> CudaContext::set_flags(std::uint32_t flags) {
  NEMBRA_TRY(bind_to_thread());
  return result::ctx::set_flags(flags);
}

Result<void> CudaContext::set_blocking_synchronize() { return set_flags(kCtxSchedBlockingSync); }

void CudaContext::enable_memory_tracking(std::uint64_t limit) {
  std::uint8_t expected = 0;
  // Only the first call sets the flag and then the limit (a reader that sees the flag may still
  // see the old limit of 0, i.e. no limit).
  if (!memory_tracking.compare_exchange_strong(expected, 1, std::memory_order_release, std::memory_order_relaxed))
    return;
  device_memory_limit.store(limit, std::memory_order_release);
}

std::uint64_t CudaContext::get_host_memory_usage() {
  host_memory_in_use.lock_read(sites::core::kMemoryUsageRead);
  std::uint64_t v = host_memory_in_use.value;
  host_memory_in_use.unlock_read();
  return v;
}

std::uint64_t CudaContext::get_device_memory_usage() {
  device_memory_in_use.lock_read(sites::core::kMemoryUsageRead);
  std::uint64_t v = device_memory_in_use.value;
  device_memory_in_use.unlock_read();
  return v;
}

Result<CudaEvent> CudaContext::make_event(std::uint32_t flags) {
  NEMBRA_TRY(bind_to_thread());
  Result<sys::CUevent> e = result::event::create(flags);
  NEMBRA_TRY(e);
  return CudaEvent(ContextRef::share(this), e.value());
}

// These events serve ordering and completion checks. For elapsed_ms() use the overload with flags
// and leave out kEventDisableTiming.
Result<CudaEvent> CudaContext::new_event() { return make_event(kEventDisableTiming); }
Result<CudaEvent> CudaContext::new_event(std::uint32_t flags) { return make_event(flags); }

// The zero-filled null stream_handle stands for the driver's default stream. Nothing is created in
// the driver, so stream_count isn't raised, and CudaStream::drop_value() skips both the count and
// the destroy call when it sees the null handle.
StreamRef CudaContext::default_stream() {
  CudaStream* s = new_block<CudaStream>();
  ContextRef::retain(this);
  s->context = this;
  return StreamRef::adopt(s);
}

StreamRef CudaContext::fuel_check_stream() {
  StreamRef s = default_stream();
  s->fuel_check = 1;
  return s;
}

Result<StreamRef> CudaContext::new_stream() {
  NEMBRA_TRY(bind_to_thread());
  std::uint64_t before = stream_count.fetch_add(1, std::memory_order_relaxed);
  if (before == 0 && is_event_tracking()) {
    NEMBRA_TRY(synchronize());
  }
  Result<sys::CUstream> h = result::stream::create(kStreamNonBlocking);
  NEMBRA_TRY(h);
  CudaStream* s = new_block<CudaStream>();
  ContextRef::retain(this);
  s->context = this;
  s->stream_handle = h.value();
  return StreamRef::adopt(s);
}

Result<ModuleRef> CudaContext::load_module(Ptx ptx) {
  NEMBRA_TRY(bind_to_thread());
  auto load = [&]() -> Result<sys::CUmodule> {
    switch (ptx.tag) {
      case Ptx::Compiled: {
        // The driver reads text up to its NUL: NVRTC's text carries one, a form made by hand
        // may not, and is then handed over as a NUL-terminated copy.
        if (ptx.len == 0 || std::memchr(ptx.ptr, 0, ptx.len) != nullptr) return result::module::load_data(ptx.ptr);
        CText copy(ptx.bytes());
        return result::module::load_data(copy.c_str());
      }
      case Ptx::Source: {
        detail::check_no_nul(sites::core::kModuleSourceNul, ptx.bytes());
        CText copy(ptx.bytes());
        return result::module::load_data(copy.c_str());
      }
      case Ptx::FilePath:
        break;
    }
    if (!detail::check_utf8(ptx.bytes()).ok()) support::panic(sites::core::kModulePathNotText, kAbsentValueText);
    detail::check_no_nul(sites::core::kModulePathNul, ptx.bytes());
    CText copy(ptx.bytes());
    return result::module::load(copy.c_str());
  };
  Result<sys::CUmodule> m = load();
  NEMBRA_TRY(m);
  CudaModule* block = new_block<CudaModule>();
  ContextRef::retain(this);
  block->context = this;
  block->module_handle = m.value();
  return ModuleRef::adopt(block);
}

bool CudaContext::same_context(const CudaContext& a, const CudaContext& b) {
  if (&a == &b) return true;
  // Two calls to create() for one device give two blocks around the same primary context. They
  // differ in address but match in all three fields, so their streams and events can be mixed.
  return a.device == b.device && a.context_handle == b.context_handle && a.ordinal == b.ordinal;
}

// Gives back the one retain made by create(). The handle is cleared first, and a null handle means
// there is nothing to release.
void CudaContext::drop_value(CudaContext* c) {
  c->bind_for_release();
  sys::CUcontext h = c->context_handle;
  c->context_handle = nullptr;
  if (h != nullptr) (void)result::primary_ctx::release(c->device);
}

// --- streams -----------------------------------------------------------------------------------

Result<StreamRef> CudaStream::fork() {
  NEMBRA_TRY(context->bind_to_thread());
  context->stream_count.fetch_add(1, std::memory_order_relaxed);
  Result<sys::CUstream> h = result::stream::create(kStreamNonBlocking);
  NEMBRA_TRY(h);
  CudaStream* s = new_block<CudaStream>();
  ContextRef::retain(context);
  s->context = context;
  s->stream_handle = h.value();
  StreamRef child = StreamRef::adopt(s);
  NEMBRA_TRY(child->join(*this));  // `child` goes: the count falls, the stream is destroyed
  return std::move(child);
}

Result<void> CudaStream::synchronize() {
  NEMBRA_TRY(context->bind_to_thread());
  return result::stream::synchronize(stream_handle);
}

Result<void> CudaStream::wait(const CudaEvent& event) {
  if (!CudaContext::same_context(*context, *event.context)) return DriverError{kErrorInvalidContext};
  NEMBRA_TRY(context->bind_to_thread());
  return result::stream::wait_event(stream_handle, event.event_handle, 0);
}

Result<CudaEvent> CudaStream::record_event() {
  Result<CudaEvent> e = context->new_event();
  NEMBRA_TRY(e);
  NEMBRA_TRY(e.value().record(*this));  // the new event is released with `e`
  return e;
}

Result<CudaEvent> CudaStream::record_event(std::uint32_t flags) {
  Result<CudaEvent> e = context->new_event(flags);
  NEMBRA_TRY(e);
  NEMBRA_TRY(e.value().record(*this));
  return e;
}

Result<void> CudaStream::join(const CudaStream& other) {
  Result<CudaEvent> e = const_cast<CudaStream&>(other).record_event();
  NEMBRA_TRY(e);
  Result<void> w = wait(e.value());
  e.value().reset();
  return w;
}

// For callers that can't return an error. If the context already holds one, wait() takes it and
// returns before queuing anything, and the error is stored again here.
void CudaStream::wait_or_store(const CudaEvent& event) {
  if (!event.present()) return;
  Result<void> r = wait(event);
  if (r.is_err()) context->store_error(r.error());
}

// In contrast to wait_or_store(), the wait is still queued when the context holds an earlier
// error. Release code relies on this order, as memory must not be freed ahead of the work that
// uses it.
void CudaStream::wait_for_release(const CudaEvent& event) {
  if (!event.present()) return;
  if (!CudaContext::same_context(*context, *event.context)) {
    context->store_error(kErrorInvalidContext);
    return;
  }
  // Binds like a wait does while nothing is pending; a pending failure skips only the binding.
  context->bind_for_release();
  Result<void> r = result::stream::wait_event(stream_handle, event.event_handle, 0);
  if (r.is_err()) context->store_error(r.error());
}

// Only streams with a handle were counted, so the count falls only for them. The context goes
// last: this may be its final reference, and both the count and store_error() need it alive.
void CudaStream::drop_value(CudaStream* s) {
  CudaContext* c = s->context;
  c->bind_for_release();
  if (s->stream_handle != nullptr) {
    c->stream_count.fetch_sub(1, std::memory_order_relaxed);
    Result<void> r = result::stream::destroy(s->stream_handle);
    if (r.is_err()) c->store_error(r.error());
    s->stream_handle = nullptr;
  }
  s->context = nullptr;
  ContextRef::release(c);
}

// --- modules -----------------------------------------------------------------------------------

Result<CudaFunction> CudaModule::load_function(std::string_view name) {
  detail::check_no_nul(sites::core::kFunctionNameNul, name);
  CText copy(name);
  Result<sys::CUfunction> f = result::module::get_function(module_handle, copy.c_str());
  NEMBRA_TRY(f);
  return CudaFunction(ModuleRef::share(this), f.value());
}

// The module is unloaded before its context reference is dropped, since that release may end the
// context.
void CudaModule::drop_value(CudaModule* m) {
  CudaContext* c = m->context;
  c->bind_for_release();
  Result<void> r = result::module::unload(m->module_handle);
  if (r.is_err()) c->store_error(r.error());
  m->context = nullptr;
  ContextRef::release(c);
}

}  // namespace stravel::driver::safe
