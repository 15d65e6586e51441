// The zone classifier's predict without the library's per-call and per-tree overhead, for the
// one classifier the service is given in practice: the model library's own random forest.
#pragma once

#include "analysis/forest_kernel.hpp"
#include "core/py_boundary.hpp"

#include <string>
#include <string_view>

namespace vexa {

// Reads the fitted trees of every forest in a mapping of zone classifiers, once, so that the
// analysis children forked afterwards find them read. Models that are no such forest are skipped;
// never raises.
void prepare_forests(py::handle models);

// The forest prepared for the kernel (an opaque handle), when the kernel answers for rf's
// predictions with exactly the library's answer: rf is exactly the library's random forest
// classifier (single output, its trees exactly the library's decision tree classifiers) and the
// library is the version whose arithmetic the kernel reproduces. None when the library answers.
py::object native_forest(py::handle rf);

// The classes the forest behind native_forest's handle predicts for x, the library's answer for
// the same rows; None when the kernel declines.
py::object native_forest_classes(py::handle forest, const SparseRows &x);

// The same for rows h that the library's vectoriser vect made: None also when vect and h are not
// exactly the library's TF-IDF vectoriser and compressed sparse rows.
py::object native_forest_classes(py::handle forest, py::handle vect, py::handle h);

// The forest prepared for rf written as a lean model's native form (model_form.hpp); empty when
// the kernel does not answer for rf. And the prepared forest (native_forest's handle) read back.
std::string native_forest_form(py::handle rf);
py::object native_forest_from_form(std::string_view form);

// Makes the (empty) store of read forests (called at import).
void prepare_forest_store();

// rf.predict(h) computed natively (rf prepared now unless it already was), None where the library
// is to be asked: tests hold it to the library's answer and must know that the kernel answered.
py::object native_forest_predict(py::handle rf, py::handle vect, py::handle h);

} // namespace vexa
