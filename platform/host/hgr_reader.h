// The reader of hMETIS hypergraph files (unweighted form only): a header line
// "<hyperedges> <nodes>", then one line per hyperedge with its 1-based nodes; lines that begin
// with '%' are comments. Lines end at LF, CRLF or a lone CR. The reader knows nothing of the device; the instance is built from its
// result elsewhere.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nembra_host {

struct HgrHypergraph {
  std::uint32_t num_hyperedges = 0;
  std::uint32_t num_nodes = 0;
  std::vector<std::uint32_t> hyperedge_offsets;  // num_hyperedges + 1 entries
  std::vector<std::uint32_t> hyperedge_nodes;    // 0-based, in file order within each hyperedge
};

// Parses the whole text. False with "line N: what is wrong" in `error` for a weighted or malformed
// text: a header that is not two counts (a third field names a weighted form) or has 0 hyperedges, a token that is not
// a decimal count, a node outside 1..nodes or repeated within its hyperedge, a hyperedge line
// without nodes, fewer or more hyperedge lines than the header says, or more than 2^32 - 1 pins.
// Header counts above `max_count` are refused too (a caller that cannot afford the memory a header
// may ask for sets it lower; the node count sizes two arrays before any pin is read).
bool parse_hgr(std::string_view text, HgrHypergraph& out, std::string& error,
               std::uint32_t max_count = 0xFFFFFFFFu);

// The whole file, NUL bytes and all. False with a message naming the path.
bool read_file_bytes(const std::string& path, std::string& out, std::string& error);

// What one node of an instance read from a file may take in memory, as the host budgets it: four
// 4-byte arrays while reading and building, two copies on the device, and room for the solve and
// the partitions it hands over.
constexpr std::uint64_t kBytesPerNode = 64;

// The largest header count this process can afford: its physical memory, or its address-space or
// data limit when lower, divided by kBytesPerNode.
std::uint32_t affordable_count();

// Reads the file and parses it, header counts up to affordable_count() (a few bytes of header may
// ask for 2^32 - 1 nodes). False with a message (the line number first for a parse failure).
bool read_hgr_file(const std::string& path, HgrHypergraph& out, std::string& error);

}  // namespace nembra_host
