// The management port: the WAF's nginx reload/restart orders and its GeoIP lookups.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// Gives MGMTServer its constructor (settings kept as `_` attributes, then bound and listening
// with `handler_cls` as the default handler) and MGMTHandler its `handle`.
void define_mgmt_classes(py::object server_cls, py::object handler_cls);

} // namespace vexa
