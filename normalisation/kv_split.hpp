// Query strings, form bodies, cookies and header blocks as items: cut at the zone's separators,
// with any Base64 layer taken off whole items, values, or keys without a value.
#pragma once

#include "core/py_boundary.hpp"

#include "normalisation/zone_work.hpp"

namespace vexa {

// Sets the zone's items; when none result, the whole text may be replaced by its Base64 decoding.
// Each piece is handled under its own guard; splitting and the whole-text step are not guarded.
void split_key_values(ZoneWork &w);

} // namespace vexa
