// The probe of one WAF API status endpoint.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// True when the endpoint answers with a 20x status and a body that mentions "is_active"; every
// other outcome, failures included, is false. Never raises.
bool get_url_status(py::object url, py::object headers, py::object proxies, py::object log);

} // namespace vexa
