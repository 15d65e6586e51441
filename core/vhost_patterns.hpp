// Virtual-host patterns: model keys, IDNA form and the search order of a pattern list.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

py::object vhost_normalization(py::object vhost, py::object log);
py::object idna_vhost_list_normalization(py::object vhost, py::object log);
py::object vhosts_list_processing(py::object vhosts_list, py::object log);
// Whether a host-list pattern names the host: the name itself; ".x", x and every name holding
// ".x"; "*.x", every name holding ".x". "*", which fits every host, is left to the callers: each
// ranks it against the other patterns in its own way.
bool pattern_fits(py::handle pattern, py::handle vhost);

// Imports at module load the codecs that the IDNA form needs.
void prepare_vhost_patterns();

} // namespace vexa
