// The zone models as an analysis child needs them, in a form that crosses to a process that
// never held the model library's objects: the native forms of the forest and the vectoriser
// (trees, vocabulary and weights) copied into the kernels' own memory, and the library's object
// itself, pickled, for whatever the kernels do not answer. A child unpickles a library object only
// when it must, from memory shared by every helper and child, so the library stays out of the
// image the children are forked from unless one of them reaches for it.
#pragma once

#include "analysis/model_form.hpp"
#include "core/py_boundary.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace vexa {

// The lean form of a server's models: its per-host lists of classifiers and vectorisers (each a
// mapping of zone to model, or anything else, which crosses whole, pickled).
std::string lean_models_form(py::handle rf, py::handle vect);

// The lists back, in the process that reads the form from `data` (which `keep` keeps mapped): each
// zone model a lean model, which model_application reads as it reads the library's.
py::tuple lean_models_from(const char *data, std::size_t size, std::shared_ptr<const void> keep);

} // namespace vexa
