// The zone vectoriser's transform without the library's per-n-gram interpreter work, for the one
// vectoriser the service is given in practice: the library's TF-IDF vectoriser of character
// n-grams within words.
#pragma once

#include "analysis/forest_kernel.hpp"
#include "analysis/tfidf_kernel.hpp"
#include "core/py_boundary.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vexa {

// The rows of a batch transformed natively, with the prepared vectoriser they were made by
// (kept alive while the rows are read).
struct NativeTfidf {
    py::object entry;
    TfidfRows rows;
    // The rows as the forest kernel reads them.
    SparseRows sparse() const;
};

// vect.transform(texts), computed natively when vect is exactly the library's TF-IDF vectoriser
// in a configuration the kernel reproduces (character n-grams within words, no accent stripping,
// no own preprocessor, content input, counts not made binary, idf weights, l2 norm, no sublinear
// tf, single or double precision as fitted), the library is the pinned version, and texts is a
// non-empty list of texts; nullopt (and the library's transform is to be used) otherwise.
std::optional<NativeTfidf> native_tfidf(py::handle vect, py::handle texts);

// Reads every vectoriser of a mapping of zone vectorisers, once, so that the analysis children
// forked afterwards find them read. Never raises.
void prepare_vectorisers(py::handle models);

// The vectoriser prepared for vect written as a lean model's native form (model_form.hpp); empty
// when the kernel does not reproduce vect's transform. And the prepared vectoriser read back.
std::string native_tfidf_form(py::handle vect);
py::object native_tfidf_from_form(std::string_view form);

// Makes the (empty) store of read vectorisers (called at import).
void prepare_vectoriser_store();

// The native transform alone, as (data, indices, indptr, shape), or None where the library is to
// be asked: tests hold it to the library's transform.
py::object native_tfidf_transform(py::handle vect, py::handle texts);

} // namespace vexa
