// The installed models and one MD5 digest per model, for the model synchronisation.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// (models_list, models_dict): the model names found in models_dir and, per name, the digest of
// its classifier file followed by its vectoriser file. Never raises.
py::tuple get_models_dict(py::object models_dir, py::object log);

} // namespace vexa
