// Fuzz target of the hyperparameter reader: any input either parses into a map whose keys are in
// strictly increasing byte order (at every level), or fails with one of the reader's own texts at a
// position inside the text; nothing is leaked.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "host/heap.h"
#include "nembra_entry/hyperparameters.h"

namespace {

using nembra_entry::json::ErrorCode;
using nembra_entry::json::Kind;
using nembra_entry::json::Map;
using nembra_entry::json::Value;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_value(const Value& v);

void check_map(const Map& m) {
  const nembra_entry::json::Entry* prev = nullptr;
  for (const auto& e : m) {
    if (prev != nullptr) check(nembra_entry::json::compare_keys(prev->key.view(), e.key.view()) < 0);
    check(m.get(e.key.view()) == &e.value);
    check_value(e.value);
    prev = &e;
  }
}

void check_value(const Value& v) {
  if (v.kind() == Kind::Object) check_map(v.as_object());
  if (v.kind() == Kind::Array)
    for (const Value& x : v.as_array()) check_value(x);
}

bool known_text(std::string_view t) {
  for (int c = static_cast<int>(ErrorCode::EofWhileParsingValue); c < static_cast<int>(ErrorCode::InvalidType); ++c)
    if (t == nembra_entry::json::error_text(static_cast<ErrorCode>(c))) return true;
  constexpr std::string_view head = "invalid type: ", tail = ", expected a map";
  return t.size() > head.size() + tail.size() && t.substr(0, head.size()) == head &&
         t.substr(t.size() - tail.size()) == tail;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::int64_t live = host_heap::stats().live_bytes;
  {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    nembra_entry::json::Reader reader(text);
    Map map;
    if (nembra_entry::parse_hyperparameters(reader, map)) {
      check_map(map);
    } else {
      const auto& e = reader.error();
      check(known_text(e.text()));
      std::uint64_t lines = 1;
      for (char c : text) lines += c == '\n';
      check(e.line >= 1 && e.line <= lines && e.column <= size);
    }
    nembra_entry::json::release_scratch(reader.scratch());
  }
  check(host_heap::stats().live_bytes == live);
  return 0;
}
