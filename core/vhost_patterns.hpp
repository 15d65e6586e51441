// Virtual-host patterns: model keys, IDNA form and the search order of a pattern list.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

py::object vhost_normalization(py::object vhost, py::object log);
py::object idna_vhost_list_normalization(py::object vhost, py::object log);
py::object vhosts_list_processing(py::object vhosts_list, py::object log);
// Imports at module load the codecs that the IDNA form needs.
void prepare_vhost_patterns();

} // namespace vexa
