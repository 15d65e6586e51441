// Model files: gzip-compressed pickles of trained models, read with a restricted unpickler.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

py::object load(py::object fname, py::object log);

// Makes the restricted unpickler class once (called at import).
void prepare_model_files();

} // namespace vexa
