// Turns one zone of the normalised record into the values its model judges: multipart pieces,
// key/value lines (body lines cut to the model's input length) or the whole zone text, then
// cleaned so that each distinct value of four characters or more is judged once.
#pragma once

#include "core/py_boundary.hpp"

#include "analysis/analysis_state.hpp"

namespace vexa {

py::list zone_values(const Analysis &a, py::handle z);

} // namespace vexa
