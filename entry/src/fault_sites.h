// The source position that the entry package's fault reports name: a fixed value that reports and
// tests rely on, not the position of the raising code in this tree.
#pragma once

#include "support/fault.h"

namespace nembra_entry::sites {

// The hyperparameter text that does not parse.
inline constexpr support::Location kParse{"nembra-binary/src/entry_point", 45, 102};

}  // namespace nembra_entry::sites
