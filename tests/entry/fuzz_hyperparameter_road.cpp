// Fuzz target of the whole hyperparameter road as the library takes it: the reader builds the map,
// then every top-level entry is read the way the solver reads its two settings (the count with its
// range and default) and printed as a settings line. Checked: the count obeys the setting rule, the
// line is the label and "None" or "Some(...)" with its line end, a number's printed form reads back
// as the same number, and nothing is leaked.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "host/heap.h"
#include "nembra_entry/hyperparameters.h"
#include "nembra_entry/json_debug.h"
#include "rules.h"

namespace {

namespace rules = nembra_algorithms::hypergraph::corvale_opt_v2;
using nembra_entry::json::Kind;
using nembra_entry::json::Value;

void check(bool ok) {
  if (!ok) std::abort();
}

bool has_prefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The count a setting takes from an entry, as the rule says it.
void check_setting(const Value* entry, std::uint64_t lo, std::uint64_t hi, std::uint64_t fallback) {
  const std::uint64_t v = rules::setting_value(entry, lo, hi, fallback);
  if (entry != nullptr && entry->kind() == Kind::U64 && entry->as_u64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    const std::uint64_t u = entry->as_u64();
    check(v == (u < lo ? lo : u > hi ? hi : u));
  } else if (entry != nullptr && entry->kind() == Kind::I64) {
    check(v == lo);
  } else {
    check(v == fallback);
  }
}

// The settings line of an entry: "<label>None\n" for none, else "<label>Some(<form>)\n".
void check_line(std::string_view label, const Value* entry) {
  support::Text line(label);
  nembra_entry::json::append_entry_debug(line, entry);
  line.append('\n');
  const std::string_view t = line.view();
  check(has_prefix(t, label));
  const std::string_view form = t.substr(label.size());
  if (entry == nullptr || entry->kind() == Kind::Null) {
    check(form == (entry == nullptr ? "None\n" : "Some(Null)\n"));
    return;
  }
  check(has_prefix(form, "Some(") && form.size() >= 7 && form.substr(form.size() - 2) == ")\n");
  const std::string_view inner = form.substr(5, form.size() - 7);
  switch (entry->kind()) {
    case Kind::Bool: check(inner == (entry->as_bool() ? "Bool(true)" : "Bool(false)")); break;
    case Kind::U64: check(inner == "Number(" + std::to_string(entry->as_u64()) + ")"); break;
    case Kind::I64: check(inner == "Number(" + std::to_string(entry->as_i64()) + ")"); break;
    case Kind::F64: {
      check(has_prefix(inner, "Number(") && inner.back() == ')');
      const std::string digits(inner.substr(7, inner.size() - 8));
      char* end = nullptr;
      const double back = std::strtod(digits.c_str(), &end);
      check(end == digits.c_str() + digits.size());
      const double value = entry->as_f64();
      check(std::memcmp(&back, &value, sizeof back) == 0);
      break;
    }
    case Kind::String: check(has_prefix(inner, "String(\"") && inner.substr(inner.size() - 2) == "\")"); break;
    case Kind::Array: check(has_prefix(inner, "Array [") && inner.back() == ']'); break;
    case Kind::Object: check(has_prefix(inner, "Object {") && inner.back() == '}'); break;
    default: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::int64_t live = host_heap::stats().live_bytes;
  {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    nembra_entry::json::Reader reader(text);
    nembra_entry::json::Map map;
    if (nembra_entry::parse_hyperparameters(reader, map)) {
      // The two settings by name, then every entry as if it were one.
      check_setting(rules::lookup(&map, "refinement"), rules::kRefinementMin, rules::kRefinementMax,
                    rules::default_refinement(static_cast<std::uint32_t>(size)));
      check_setting(rules::lookup(&map, "edge_flag_cap"), rules::kEdgeFlagCapMin, rules::kEdgeFlagCapMax,
                    rules::kEdgeFlagCapDefault);
      check_line("refinement: ", rules::lookup(&map, "refinement"));
      for (const auto& e : map) {
        check(map.get(e.key.view()) == &e.value);
        check_setting(&e.value, rules::kEdgeFlagCapMin, rules::kEdgeFlagCapMax, rules::kEdgeFlagCapDefault);
        check_line("refinement: ", &e.value);
      }
    }
    nembra_entry::json::release_scratch(reader.scratch());
  }
  check(host_heap::stats().live_bytes == live);
  return 0;
}
