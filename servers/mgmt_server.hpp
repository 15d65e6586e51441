// The management port: the WAF's nginx reload/restart orders and its GeoIP lookups.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// MGMTHandler.handle: one order or lookup in, its answer out.
void mgmt_handle(py::object self);

// MGMTServer's constructor: settings kept as `_` attributes, then bound and listening with
// `handler_class`, by default MGMTHandler.
void mgmt_server_init(py::object self, py::object key, py::object geo_token, py::object sys_proxy,
                      py::object headers, py::object mgmt_server_host, py::object mgmt_server_port,
                      py::object log, py::object debug, py::object handler_class);

} // namespace vexa
