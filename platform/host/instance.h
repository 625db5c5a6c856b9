// The host's instance side: the Track and seed options, instance generation through the host's
// own copy of the challenge package, judging the partitions the library hands over, and the
// instance's hypergraph file.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "device.h"
#include "hgr_reader.h"
#include "nembra_challenges/hypergraph.h"

namespace nembra_host {

using nembra_challenges::hypergraph::Challenge;
using nembra_challenges::hypergraph::Track;

// "key=value,key=value"; the one key is num_hyperedges (a decimal count from 1 to 2^32 - 1). False
// with a message for an unknown key, a repeated key, a bad value or a missing num_hyperedges.
bool parse_track(const std::string& text, Track& out, std::string& error);

// Exactly 64 characters are hexadecimal digits (the 32 bytes in order); any other text is a decimal
// number up to 2^64 - 1 (leading zeros allowed), placed little-endian in the first 8 bytes (the
// rest zero).
bool parse_seed(const std::string& text, std::uint8_t (&seed)[32], std::string& error);

// Generates on the device's stream with the device's module. False with the printed error.
bool generate_instance(HostDevice& device, const std::uint8_t (&seed)[32], const Track& track, Challenge*& out,
                       double& ms, std::string& error);
// Builds the instance of a hypergraph read from a file: its arrays copied to the device, 64 parts,
// the part-size limit of a generated instance of that node count, a zero seed and no baseline
// (0). False with the printed error.
bool load_instance(HostDevice& device, const HgrHypergraph& graph, Challenge*& out, double& ms, std::string& error);
// Releases an instance made by generate_instance or load_instance (before the device is closed).
void release_instance(Challenge*& instance);

struct Verdict {
  bool valid = false;
  std::uint32_t metric = 0;
  std::string error;  // the judge's message when not valid
};
Verdict judge(HostDevice& device, const Challenge& instance, const std::vector<std::uint32_t>& partition);

// The instance in the hMETIS hypergraph format: "<num_hyperedges> <num_nodes>", then one line per
// hyperedge with its 1-based nodes; written whole or not at all (write_output_file).
bool write_hgr(HostDevice& device, const Challenge& instance, const std::string& path, std::string& error);

// Text as a JSON string literal (with quotes).
std::string json_string(const std::string& s);

}  // namespace nembra_host
