// Array growth of the JSON reader (unmetered, no heap accounting).
#pragma once
#include "nembra_entry/json.h"

namespace nembra_entry::json {

// Appends v to an array being read.
void array_push(support::Vec<Value>& items, Value&& v);

}  // namespace nembra_entry::json
