// The host's instance side: parsing the track and seed, generating or reading the instance,
// judging the partitions handed over and writing the instance and partition files.
#include "instance.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "output_file.h"
#include "settings.h"

namespace nembra_host {
namespace {

using namespace stravel::driver::safe;  // NOLINT
using nembra_challenges::hypergraph::Solution;

// Returns 0 to 15 for a digit in either case and -1 for any other character, so callers can detect
// a bad digit by its sign.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Cuts the text at commas and checks each item's key before its value. On failure `error` says
// why; `out` is written only once a value has passed its range check.
bool parse_track(const std::string& text, Track& out, std::string& error) {
  bool have_edges = false;
  std::size_t at = 0;
  // The bound is `<=` so that an empty text or a trailing comma still yields one empty item, which
  // then fails for lacking '='. After the last item `at` becomes size + 1 and the loop ends.
  while (at <= text.size()) {
    std::size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    const std::string item = text.substr(at, comma - at);
    const std::size_t eq = item.find('=');
    if (eq == std::string::npos) {
      error = "invalid track item '" + item + "': expected key=value";
      return false;
    }
    const std::string key = item.substr(0, eq), value = item.substr(eq + 1);
    if (key != "num_hyperedges") {
      error = "unknown track key '" + key + "' (known: num_hyperedges)";
      return false;
    }
    if (have_edges) {
      error = "track key 'num_hyperedges' given twice";
      return false;
    }
    std::uint64_t count;
    if (!cpu_driver::settings::parse_whole(value, 1, UINT32_MAX, count)) {
      error = "invalid value for num_hyperedges: '" + value + "' (a decimal number from 1 to 4294967295)";
      return false;
    }
    // The cast loses nothing, since the parse capped the count at UINT32_MAX.
    out.num_hyperedges = static_cast<std::uint32_t>(count);
    have_edges = true;
    at = comma + 1;
  }
  if (!have_edges) {
    error = "the track needs num_hyperedges";
    return false;
  }
  return true;
}

// The length alone picks the form, so 64 decimal digits are read as hexadecimal, not as a number.
// On failure the seed may hold part of the input.
bool parse_seed(const std::string& text, std::uint8_t (&seed)[32], std::string& error) {
  // The decimal branch sets just the first 8 bytes and relies on this for the other 24.
  std::memset(seed, 0, sizeof seed);
  if (text.size() == 64) {
    for (std::size_t i = 0; i < 32; ++i) {
      const int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
      if (hi < 0 || lo < 0) {
        error = "invalid seed: 64 hexadecimal digits expected";
        return false;
      }
      // The first digit of a pair is the high half: "a0" gives 10 * 16 + 0 = 160.
      seed[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return true;
  }
  std::uint64_t v;
  // Ruling out empty and non-digit text here leaves being too large as the reason for the parse
  // below to fail, which is what its message says.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    error = "invalid seed '" + text + "': 64 hexadecimal digits or a decimal number expected";
    return false;
  }
  if (!cpu_driver::settings::parse_whole(text, 0, UINT64_MAX, v)) {
    error = "invalid seed '" + text + "': the number is above 18446744073709551615";
    return false;
  }
  // Least significant byte first: 258 (0x0102) gives 2, 1, then zeros.
  for (int i = 0; i < 8; ++i) seed[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return true;
}

bool generate_instance(HostDevice& device, const std::uint8_t (&seed)[32], const Track& track, Challenge*& out,
                       double& ms, std::string& error) {
  const auto t0 = std::chrono::steady_clock::now();
  // On a stream block of its own without the fuel check: the host is not the metered party, and
  // the instance's buffers then hold no references to the stream handed to the library.
  auto r = Challenge::generate_instance(seed, track, device.module.clone(), device.context->default_stream());
  // Taken before the result is checked, so the caller has a time to report for a failed generation
  // too.
  ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (r.is_err()) {
    error = "instance generation failed: " + std::string(r.error().to_text().view());
    return false;
  }
  // The instance moves to the heap and the caller owns it; `out` stays untouched on the failure
  // path above.
  out = new Challenge(r.take());
  return true;
}

// Builds the node-to-hyperedge arrays on the host, then uploads all six. The graph must have m + 1
// offsets and node numbers from 0 to n - 1, because they index the arrays here without a check.
bool load_instance(HostDevice& device, const HgrHypergraph& graph, Challenge*& out, double& ms, std::string& error) {
  const auto t0 = std::chrono::steady_clock::now();
  const std::uint32_t m = graph.num_hyperedges, n = graph.num_nodes;
  const std::uint32_t pins = static_cast<std::uint32_t>(graph.hyperedge_nodes.size());
  std::vector<std::uint32_t> sizes(m), degrees(n, 0), node_offsets(std::size_t(n) + 1, 0), node_hyperedges(pins);
  for (std::uint32_t h = 0; h < m; ++h) sizes[h] = graph.hyperedge_offsets[h + 1] - graph.hyperedge_offsets[h];
  for (std::uint32_t v : graph.hyperedge_nodes) ++degrees[v];
  // Running sum of the degrees: node v's hyperedges occupy node_offsets[v] up to, but not
  // including, node_offsets[v + 1].
  for (std::uint32_t v = 0; v < n; ++v) node_offsets[v + 1] = node_offsets[v] + degrees[v];
  // Each node's hyperedges in ascending order, as generation lays them out.
  std::vector<std::uint32_t> cursor(node_offsets.begin(), node_offsets.end() - 1);
  // Hyperedges {0,2} and {1,2} give degrees 1,1,2, offsets 0,1,2,4 and the list 0,1,0,1. The
  // cursor is a separate copy because it advances while node_offsets must stay intact for the
  // upload.
  for (std::uint32_t h = 0; h < m; ++h)
    for (std::uint32_t p = graph.hyperedge_offsets[h]; p < graph.hyperedge_offsets[h + 1]; ++p)
      node_hyperedges[cursor[graph.hyperedge_nodes[p]]++] = h;

  // Like generated instances, on the default stream: the buffers hold no reference to the stream
  // handed to the library.
  StreamRef stream = device.context->default_stream();
  auto upload = [&](const std::vector<std::uint32_t>& v) { return stream->memcpy_stod(v.data(), v.size()); };
  auto d_sizes = upload(sizes);
  auto d_offsets = upload(graph.hyperedge_offsets);
  auto d_nodes = upload(graph.hyperedge_nodes);
  auto d_degrees = upload(degrees);
  auto d_node_offsets = upload(node_offsets);
  auto d_node_hyperedges = upload(node_hyperedges);
  ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // All six results are checked before any is taken, so a failed copy leaves `out` as it was.
  for (auto* r : {&d_sizes, &d_offsets, &d_nodes, &d_degrees, &d_node_offsets, &d_node_hyperedges}) {
    if (r->is_err()) {
      error = "cannot copy the hypergraph to the device: " + std::string(r->error().to_text().view());
      return false;
    }
  }
  const std::uint32_t parts = nembra_challenges::hypergraph::kNumParts;
  // The initializers are positional and must follow the field order of Challenge.
  out = new Challenge{d_sizes.take(),
                      d_offsets.take(),
                      d_nodes.take(),
                      d_degrees.take(),
                      d_node_offsets.take(),
                      d_node_hyperedges.take(),
                      {},
                      m,
                      n,
                      parts,
                      nembra_challenges::hypergraph::max_part_size(n, parts),
                      pins,
                      0};
  return true;
}

// Also accepts null, as when making the instance failed, and nulls the caller's pointer so that a
// second call does nothing.
void release_instance(Challenge*& instance) {
  delete instance;
  instance = nullptr;
}

// Solution takes over its vector, so the partition is copied and the caller's stays usable for
// writing to a file. Any error from the evaluation becomes an invalid verdict with its text.
Verdict judge(HostDevice& device, const Challenge& instance, const std::vector<std::uint32_t>& partition) {
  support::Vec<std::uint32_t> copy;
  copy.reserve_exact(partition.size());
  for (std::uint32_t p : partition) copy.push(p);
  auto r = instance.evaluate_connectivity_metric(Solution(std::move(copy)), device.module.clone(),
                                                 device.context->default_stream());
  Verdict v;
  if (r.ok()) {
    v.valid = true;
    v.metric = r.value();
  } else {
    v.error = std::string(r.error().to_text().view());
  }
  return v;
}

bool write_hgr(HostDevice& device, const Challenge& instance, const std::string& path, std::string& error) {
  StreamRef stream = device.context->default_stream();
  auto offsets = stream->memcpy_dtov(instance.d_hyperedge_offsets);
  // A failed first copy passes its error on, so the one check below covers both, and past it both
  // values exist.
  auto nodes = offsets.ok() ? stream->memcpy_dtov(instance.d_hyperedge_nodes)
                            : Result<support::Vec<std::uint32_t>>(offsets.error());
  if (nodes.is_err()) {
    error = "cannot read the instance back: " + std::string(nodes.error().to_text().view());
    return false;
  }
  const support::Vec<std::uint32_t>& off = offsets.value();
  const support::Vec<std::uint32_t>& members = nodes.value();
  return write_output_file(
      path,
      [&](std::FILE* f) {
        if (std::fprintf(f, "%u %u\n", instance.num_hyperedges, instance.num_nodes) < 0) return false;
        for (std::uint32_t h = 0; h < instance.num_hyperedges; ++h) {
          // The first node of a line has no space before it: members 0 and 2 print as "1 3". A
          // hyperedge without nodes gives an empty line.
          for (std::uint32_t p = off[h]; p < off[h + 1]; ++p)
            if (std::fprintf(f, p == off[h] ? "%u" : " %u", members[p] + 1) < 0) return false;
          if (std::fputc('\n', f) == EOF) return false;
        }
        return true;
      },
      error);
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  // Reading bytes as unsigned keeps those from 0x80 up, such as UTF-8 sequences, out of the
  // control-character branch; they are copied unchanged.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace nembra_host
