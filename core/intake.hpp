// What the WAF sends: one message per connection, the JSON shape test, Base64 zone values.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

py::bytes kw_socket_receiver(py::object sock);
bool is_json(py::object data);
py::str get_dyn_b64_v(py::object jdata, py::object k, py::object request_id, py::object log);

} // namespace vexa
