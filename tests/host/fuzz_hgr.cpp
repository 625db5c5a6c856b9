// Fuzz target of the hMETIS file reader: any input either reads into consistent lists (offsets
// rising from 0 to the pin count, every node below the node count) or is refused with
// "line N: ..." where N is at most one past the text's last line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hgr_reader.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  nembra_host::HgrHypergraph g;
  std::string error;
  // The node count sizes arrays before any pin is read: keep what a short input may ask for small.
  if (nembra_host::parse_hgr(text, g, error, 1u << 20)) {
    check(g.hyperedge_offsets.size() == std::size_t(g.num_hyperedges) + 1);
    check(g.hyperedge_offsets.front() == 0 && g.hyperedge_offsets.back() == g.hyperedge_nodes.size());
    for (std::size_t h = 0; h < g.num_hyperedges; ++h) check(g.hyperedge_offsets[h] < g.hyperedge_offsets[h + 1]);
    for (std::uint32_t v : g.hyperedge_nodes) check(v < g.num_nodes);
  } else {
    std::uint64_t lines = 1;
    for (char c : text) lines += c == '\n';
    check(error.rfind("line ", 0) == 0);
    std::size_t digits = 0;
    std::uint64_t line = 0;
    while (5 + digits < error.size() && error[5 + digits] >= '0' && error[5 + digits] <= '9')
      line = line * 10 + static_cast<std::uint64_t>(error[5 + digits++] - '0');
    check(digits > 0 && line >= 1 && line <= lines + 1);
    check(error.size() > 5 + digits + 2 && error.compare(5 + digits, 2, ": ") == 0);
  }
  return 0;
}
