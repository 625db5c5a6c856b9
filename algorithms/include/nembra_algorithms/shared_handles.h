// Counted references to the host's shared module and stream blocks, as the solver and the entry
// hold them. Giving a reference back is a release-ordered decrement of the strong count at byte 0;
// the holder that takes it from 1 to 0 issues an acquire fence and destroys the object.
#pragma once
#include "nembra_abi/device.h"

namespace nembra_algorithms {

void release_module_ref(nembra_abi::ModuleBlock* module) noexcept(false);
void release_stream_ref(nembra_abi::StreamBlock* stream) noexcept(false);

// Owns one counted reference; gives it back when dropped unless taken out.
template <class Block, void (*Release)(Block*)>
class SharedRef {
 public:
  explicit SharedRef(Block* b) noexcept : block_(b) {}
  SharedRef(const SharedRef&) = delete;
  SharedRef& operator=(const SharedRef&) = delete;
  ~SharedRef() noexcept(false) { reset(); }
  Block* get() const { return block_; }
  Block* take() noexcept {
    Block* b = block_;
    block_ = nullptr;
    return b;
  }
  void reset() noexcept(false) {
    Block* b = block_;
    block_ = nullptr;
    if (b != nullptr) Release(b);
  }

 private:
  Block* block_;
};

using ModuleRef = SharedRef<nembra_abi::ModuleBlock, release_module_ref>;
using StreamRef = SharedRef<nembra_abi::StreamBlock, release_stream_ref>;

}  // namespace nembra_algorithms
