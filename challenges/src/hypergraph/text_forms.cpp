// What the readers of the challenge's text forms name as their expected input.
#include <string_view>

#include "nembra_challenges/hypergraph.h"

namespace nembra_challenges::hypergraph {
namespace {
int write_whole(nembra_abi::TextSink* sink, std::string_view text) { return sink->write(sink, text.data(), text.size()); }
}  // namespace

int expecting_track(nembra_abi::TextSink* sink) {
  return write_whole(sink, "a string of the form 'key=value,key=value'");
}

int expecting_solution(nembra_abi::TextSink* sink) {
  return write_whole(sink, "a base64 string of a compressed, binary-serialised Solution");
}

int expecting_solution_data(nembra_abi::TextSink* sink) { return write_whole(sink, "struct SolutionData"); }

int expecting_solution_data_field(nembra_abi::TextSink* sink) { return write_whole(sink, "field identifier"); }

}  // namespace nembra_challenges::hypergraph
