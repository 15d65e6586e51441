// The management port: the WAF's nginx reload/restart orders and its GeoIP lookups.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// MGMTHandler.handle: one order or lookup in, its answer out.
void mgmt_handle(py::object self);

} // namespace vexa
