// Streams and events. Work has run when it is enqueued, so waits and queries have nothing to wait
// for; a capturing stream keeps its work instead (capture.cpp).
#include "state.h"

namespace cpu_driver::entry {

// Streams

CUresult cuStreamCreate(CUstream* phStream, unsigned int Flags) {
  State& s = st();
  // Bit 0 is the one flag accepted: Flags of 1 passes, 2 or 3 is refused. All checks come before
  // the handle is made, so a failed call leaves *phStream and the stream map untouched.
  if (phStream == nullptr || (Flags & ~1u) != 0) return CUDA_ERROR_INVALID_VALUE;
  if (current_context(s) == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  std::uint64_t handle = new_handle(s, kTagStream);
  // The record keeps the context current on this thread now; cuStreamGetCtx reports it later even
  // when another context is current.
  s.streams.emplace(handle, Stream{t_current, Flags, false, false, {}});
  *phStream = as_handle<CUstream>(handle);
  return CUDA_SUCCESS;
}

CUresult cuStreamCreateWithPriority(CUstream* phStream, unsigned int flags, int priority) {
  return cuStreamCreate(phStream, flags);
}

CUresult cuStreamDestroy_v2(CUstream hStream) {
  State& s = st();
  // erase returns how many records it removed, so destroying the same stream twice fails the
  // second time. Work still in the stream's captured list goes with the record.
  return s.streams.erase(handle_value(hStream)) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_HANDLE;
}

CUresult cuStreamSynchronize(CUstream hStream) {
  State& s = st();
  // Asked before the handle check because kept work has not run, so there is nothing finished to
  // report.
  if (Stream* c = capturing(s, hStream)) return refuse_in_capture(*c);
  return stream_ok(s, hStream) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_HANDLE;
}

CUresult cuStreamQuery(CUstream hStream) {
  State& s = st();
  return stream_ok(s, hStream) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_HANDLE;
}

CUresult cuStreamWaitEvent(CUstream hStream, CUevent hEvent, unsigned int Flags) {
  State& s = st();
  if (!stream_ok(s, hStream) || s.events.count(handle_value(hEvent)) == 0) return CUDA_ERROR_INVALID_HANDLE;
  if (Flags != 0 && Flags != 1) return CUDA_ERROR_INVALID_VALUE;
  // The event need only exist: one that was never recorded passes as well.
  return CUDA_SUCCESS;  // work ran at enqueue: everything recorded before has completed
}

CUresult cuStreamGetCtx(CUstream hStream, CUcontext* pctx) {
  State& s = st();
  if (pctx == nullptr) return CUDA_ERROR_INVALID_VALUE;
  auto it = s.streams.find(handle_value(hStream));
  if (it != s.streams.end()) {
    *pctx = as_handle<CUcontext>(it->second.context);
    return CUDA_SUCCESS;
  }
  // Only a stream without a record gets here; the default stream passes and takes the calling
  // thread's current context, so it needs one, while a created stream does not.
  if (!stream_ok(s, hStream)) return CUDA_ERROR_INVALID_HANDLE;
  if (current_context(s) == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  *pctx = as_handle<CUcontext>(t_current);
  return CUDA_SUCCESS;
}

CUresult cuStreamGetFlags(CUstream hStream, unsigned int* flags) {
  State& s = st();
  if (flags == nullptr) return CUDA_ERROR_INVALID_VALUE;
  auto it = s.streams.find(handle_value(hStream));
  if (it != s.streams.end()) {
    *flags = it->second.flags;
    return CUDA_SUCCESS;
  }
  if (!stream_ok(s, hStream)) return CUDA_ERROR_INVALID_HANDLE;
  *flags = 0;
  return CUDA_SUCCESS;
}

CUresult cuStreamIsCapturing(CUstream hStream, CUstreamCaptureStatus* captureStatus) {
  State& s = st();
  if (captureStatus == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (!stream_ok(s, hStream)) return CUDA_ERROR_INVALID_HANDLE;
  Stream* c = capturing(s, hStream);
  *captureStatus = c == nullptr      ? CU_STREAM_CAPTURE_STATUS_NONE
                   : c->invalidated ? CU_STREAM_CAPTURE_STATUS_INVALIDATED
                                    : CU_STREAM_CAPTURE_STATUS_ACTIVE;
  return CUDA_SUCCESS;
}

CUresult cuLaunchHostFunc(CUstream hStream, CUhostFn fn, void* userData) {
  State& s = st();
  // Refused now because on a capturing stream fn is first called when the graph runs. The kept
  // call holds copies of fn and the userData pointer, so what userData points to must live until
  // then.
  if (fn == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (!stream_ok(s, hStream)) return CUDA_ERROR_INVALID_HANDLE;
  // The lock is recursive: a callback may not call the driver on a real GPU, but may here.
  RUN_ON(hStream, (fn(userData), CUDA_SUCCESS));
}

CUresult cuStreamAttachMemAsync(CUstream hStream, CUdeviceptr dptr, size_t length, unsigned int flags) {
  State& s = st();
  if (!stream_ok(s, hStream)) return CUDA_ERROR_INVALID_HANDLE;
  Allocation* a = find_alloc(s, dptr);
  // dptr must be the exact start of a managed allocation: for a base of 0x10000, 0x10040 is
  // refused even though it lies inside.
  if (a == nullptr || !a->managed || a->base != dptr) return CUDA_ERROR_INVALID_VALUE;
  // A length of 0 stands for the whole allocation; for one of 8192 bytes, 0 and 8192 pass and 4096
  // does not.
  if (length != 0 && length != a->bytes) return CUDA_ERROR_INVALID_VALUE;
  return CUDA_SUCCESS;
}

// Events

static CUresult record_event(State& s, std::uint64_t event) {
  // Looked up by handle at run time, not held as a pointer, since a kept record can outlive the
  // event.
  auto it = s.events.find(event);
  if (it == s.events.end()) return CUDA_ERROR_INVALID_HANDLE;  // destroyed since it was captured
  it->second.recorded = true;
  // Recording again overwrites the earlier time. The steady clock keeps differences free of
  // wall-clock changes.
  it->second.when = std::chrono::steady_clock::now();
  return CUDA_SUCCESS;
}

CUresult cuEventCreate(CUevent* phEvent, unsigned int Flags) {
  State& s = st();
  if (phEvent == nullptr || (Flags & ~7u) != 0) return CUDA_ERROR_INVALID_VALUE;
  if (current_context(s) == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  std::uint64_t handle = new_handle(s, kTagEvent);
  s.events.emplace(handle, Event{t_current, Flags});
  *phEvent = as_handle<CUevent>(handle);
  return CUDA_SUCCESS;
}

CUresult cuEventDestroy_v2(CUevent hEvent) {
  State& s = st();
  return s.events.erase(handle_value(hEvent)) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_HANDLE;
}

CUresult cuEventRecord(CUevent hEvent, CUstream hStream) {
  State& s = st();
  // On a capturing stream the event's recorded mark and time stay as they were until the graph
  // runs.
  if (s.events.count(handle_value(hEvent)) == 0 || !stream_ok(s, hStream)) return CUDA_ERROR_INVALID_HANDLE;
  RUN_ON(hStream, record_event(s, handle_value(hEvent)));
}

CUresult cuEventRecordWithFlags(CUevent hEvent, CUstream hStream, unsigned int flags) {
  return cuEventRecord(hEvent, hStream);
}

CUresult cuEventSynchronize(CUevent hEvent) {
  State& s = st();
  return s.events.count(handle_value(hEvent)) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_HANDLE;
}

CUresult cuEventQuery(CUevent hEvent) {
  State& s = st();
  // An unrecorded event also succeeds here; cuEventElapsedTime is the call that tells the two
  // apart.
  return s.events.count(handle_value(hEvent)) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_HANDLE;
}

CUresult cuEventElapsedTime(float* pMilliseconds, CUevent hStart, CUevent hEnd) {
  State& s = st();
  if (pMilliseconds == nullptr) return CUDA_ERROR_INVALID_VALUE;
  auto a = s.events.find(handle_value(hStart));
  auto b = s.events.find(handle_value(hEnd));
  if (a == s.events.end() || b == s.events.end()) return CUDA_ERROR_INVALID_HANDLE;
  // The flags are combined, so one event with timing disabled is enough to refuse the pair.
  if ((a->second.flags | b->second.flags) & CU_EVENT_DISABLE_TIMING) return CUDA_ERROR_INVALID_HANDLE;
  // Past this check both times are set. Marks 2.5 ms apart give 2.5, and the result is negative
  // when hEnd was recorded before hStart.
  if (!a->second.recorded || !b->second.recorded) return CUDA_ERROR_NOT_READY;
  *pMilliseconds = std::chrono::duration<float, std::milli>(b->second.when - a->second.when).count();
  return CUDA_SUCCESS;
}

}  // namespace cpu_driver::entry
