// Parameter zones as the validator reads them: header parameters that have no say over a request
// left out, and how parameters are written (their encoding) taken from the schema.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// The header zone without the parameters that have no say; the entry itself when it has none.
py::object without_ignored_headers(py::handle s);

// A parameter zone as the validator reads it: how its parameters are written is no schema.
py::object zone_schema(py::handle s);

} // namespace vexa
