// The country-code table from the vendor's ZozOV endpoint, installed as the WAF's cc.db.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// One attempt: download, check, hand the table to the file installer. Returns nothing and never
// raises; a failure is logged and the next call tries again.
void get_zozov(py::object fname, py::object fdir, py::object geo_token, py::object sys_proxy,
               py::object headers, py::object log);

} // namespace vexa
