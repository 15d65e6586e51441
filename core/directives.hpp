// The WAF API directive of kwaf.conf, and the scheme completion of configured URLs.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

py::object get_api_and_proxy(py::object cur, py::object s, py::object log);
py::object add_url_schema(py::object url, py::object log);

} // namespace vexa
