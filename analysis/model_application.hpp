// Applies one zone's behavioural model (vectoriser, then classifier) to the zone's values.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// (res, res_list): res is True when the labels add up to more than 0, res_list holds the values
// labelled 1 in data_list order. Never raises; on a failure the pair is what was found so far.
py::tuple attack_analysis(py::object rf, py::object vect, py::object request_id, py::object vhost,
                          py::object z, py::object data_list, py::object log, py::object debug);

} // namespace vexa
