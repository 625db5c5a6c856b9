// Array growth of the JSON reader: a fixed routine of the reader, so the growth of an array being
// read is neither metered nor counted. Releasing the finished map (metered) lowers the in-use count
// for these blocks without a matching raise.
#include "nembra_entry/json_array.h"

namespace nembra_entry::json {

void array_push(support::Vec<Value>& items, Value&& v) { items.push(std::move(v)); }

}  // namespace nembra_entry::json
