// The WAF's names for the service's zones, and the match-zone origin of a DV record.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// Internal zone names replaced by the WAF's names wherever they occur in the text.
py::object zone_replace(py::object z);

// "{'uri': '<Base64 of the zone value>', ...}" for the zones of znlst, or False after a failure.
py::object mz_origin_gen(py::object data, py::object znlst, py::object request_id, py::object log);

} // namespace vexa
