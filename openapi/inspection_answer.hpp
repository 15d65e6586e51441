// The answer of the OpenAPI inspection to the WAF on the request's connection.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// Sends "<request_id>,5,<finding>" when the inspection found something, else kw_resp_default.
// One answer per connection: a failure before it is sent is logged and the default is sent;
// when that send fails too, the failure reaches the caller.
void openapi_inspection_with_response(py::object request, py::object kw_resp_default,
                                      py::object openapi_schemas_data, py::object jdata,
                                      py::object vhost, py::object request_id, py::object log,
                                      py::object debug);

} // namespace vexa
