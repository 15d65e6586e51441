// The list of virtual-host patterns that the WAF API marks for analysis with models.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// Asks the WAF API until it gives an accepted answer (a pause between attempts) and returns the
// answer's list, cleaned and ordered; mlvh_list_prev only chooses the log message.
py::object get_vhosts_list(py::object mlvh_list_prev, py::object url, py::object key,
                           py::object api_proxy, py::object headers, py::object log,
                           py::object debug);

} // namespace vexa
