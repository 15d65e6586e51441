// Forwards the queued event records to the event collector of the WAF API.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

bool send_log_to_event_collector(py::object event_status, py::object url, py::object key,
                                 py::object uuid, py::object headers, py::object proxies,
                                 py::object log);

} // namespace vexa
