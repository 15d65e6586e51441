// Model files: gzip-compressed pickles of trained models, read with a restricted unpickler.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

py::object load(py::object fname, py::object log);

} // namespace vexa
