// Builds the ordered map of the hyperparameter text with the JSON reader. Metered: the map's
// construction and release are counted by the heap accounting.
#pragma once
#include "nembra_entry/json.h"
#include "nembra_entry/json_reader.h"

namespace nembra_entry {

// Reads one JSON object from the reader's text into out, then checks that only whitespace
// follows. On failure returns false with reader.error() set; out then holds what was built so far
// (its owner releases it). A non-object value fails with "invalid type: <kind>, expected a map".
bool parse_hyperparameters(json::Reader& reader, json::Map& out);

// Any JSON value (used inside the object).
bool parse_value(json::Reader& reader, json::Value& out);

}  // namespace nembra_entry
