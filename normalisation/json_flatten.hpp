// A JSON request body as items: its member names and values, each decoded.
#pragma once

#include "core/py_boundary.hpp"

#include "normalisation/zone_work.hpp"

namespace vexa {

// Collects member names and values of a parsed JSON value into the two lists (extended in place)
// and returns them as a pair. Catches nothing; nesting deeper than the walk allows raises
// RecursionError like the interpreter's own recursion would.
py::tuple get_keys_values(py::object dict_or_list, py::list keys_list, py::list values_list);

// Parses the body, collects its names and values and makes them the zone's items, decoded from URL
// and Base64 encoding. Failures are logged; the items made so far are then dropped.
void flatten_json_body(ZoneWork &w);

// Looks up the JSON reader and the Base64 decoder once (called at import).
void prepare_json_flatten();

} // namespace vexa
