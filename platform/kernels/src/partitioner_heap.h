// An addressable 4-ary max-heap of nodes keyed by gain: each node is in it at most once, and a
// new gain moves the node in place, so the heap never grows beyond the node count and holds no
// stale entries. The top is the largest gain, equal gains the lower node index (a total order, so
// the pop sequence depends only on the keys).
#pragma once
#include <cstdint>
#include <vector>

#include "partitioner.h"

namespace nembra_kernels::partitioner {

class GainHeap {
 public:
  explicit GainHeap(std::uint32_t n) : pos_(n, kNone) {}

  bool empty() const { return heap_.empty(); }
  bool contains(std::uint32_t v) const { return pos_[v] != kNone; }
  std::uint32_t top() const { return heap_[0].node; }
  std::int64_t top_gain() const { return heap_[0].gain; }

  // Inserts v with gain g, or gives it gain g if it is in already.
  void set(std::uint32_t v, std::int64_t g) {
    std::uint32_t i = pos_[v];
    if (i == kNone) {
      i = static_cast<std::uint32_t>(heap_.size());
      heap_.push_back({g, v});
      pos_[v] = i;
      up(i);
      return;
    }
    const std::int64_t old = heap_[i].gain;
    if (g == old) return;  // re-rated without change: the entry is in place
    heap_[i].gain = g;
    if (g > old) up(i);
    else down(i);
  }

  void remove(std::uint32_t v) {
    const std::uint32_t i = pos_[v];
    if (i == kNone) return;
    pos_[v] = kNone;
    const Item last = heap_.back();
    heap_.pop_back();
    if (i == heap_.size()) return;
    heap_[i] = last;
    pos_[last.node] = i;
    up(i);
    down(pos_[last.node]);
  }

  void pop() { remove(heap_[0].node); }

  // A linear-time fill: add() puts v (not in the heap) at gain g without ordering, build() then
  // orders every entry. Nothing else may use the heap in between.
  void add(std::uint32_t v, std::int64_t g) {
    pos_[v] = static_cast<std::uint32_t>(heap_.size());
    heap_.push_back({g, v});
  }
  void build() {
    for (std::uint32_t i = static_cast<std::uint32_t>(heap_.size() / 4 + 1); i-- > 0;)
      if (i < heap_.size()) down(i);
  }

  void clear() {
    for (const Item& it : heap_) pos_[it.node] = kNone;
    heap_.clear();
  }

 private:
  struct Item {
    std::int64_t gain;
    std::uint32_t node;
  };
  static bool above(const Item& a, const Item& b) { return a.gain != b.gain ? a.gain > b.gain : a.node < b.node; }
  void up(std::uint32_t i) {
    const Item it = heap_[i];
    while (i > 0) {
      const std::uint32_t parent = (i - 1) / 4;
      if (!above(it, heap_[parent])) break;
      heap_[i] = heap_[parent];
      pos_[heap_[i].node] = i;
      i = parent;
    }
    heap_[i] = it;
    pos_[it.node] = i;
  }
  void down(std::uint32_t i) {
    const Item it = heap_[i];
    const std::uint32_t n = static_cast<std::uint32_t>(heap_.size());
    while (true) {
      const std::uint32_t first = 4 * i + 1;
      if (first >= n) break;
      std::uint32_t child = first;
      const std::uint32_t last = first + 4 < n ? first + 4 : n;
      for (std::uint32_t c = first + 1; c < last; ++c)
        if (above(heap_[c], heap_[child])) child = c;
      if (!above(heap_[child], it)) break;
      heap_[i] = heap_[child];
      pos_[heap_[i].node] = i;
      i = child;
    }
    heap_[i] = it;
    pos_[it.node] = i;
  }

  std::vector<Item> heap_;
  std::vector<std::uint32_t> pos_;  // per node: its index in heap_, kNone when it is not in
};

}  // namespace nembra_kernels::partitioner
