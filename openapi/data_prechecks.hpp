// The checks and conversions of our own made on a zone's values before the validator sees them:
// nullable values dropped, patterns, parameters read as literals, float formats.
#pragma once

#include <optional>

#include "core/py_boundary.hpp"
#include "openapi/zone_check.hpp"

namespace vexa {

// A failure verdict, or nothing when the zone passes. Changes the zone's values and schema in
// place.
std::optional<py::list> pre_checks(const ZoneCheck &c);

} // namespace vexa
