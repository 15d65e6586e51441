// The one road a zone's model pair takes: the native kernels (the TF-IDF transform feeding the
// forest's predict) when they answer for both models, the model library otherwise. A model is the
// library's object or a lean model (lean_models.hpp); either way its native form is looked up once.
#pragma once

#include "core/py_boundary.hpp"

namespace vexa {

// Reads, once, what the kernels need of every model of a host's pair (a mapping of zone to
// classifier, a mapping of zone to vectoriser), so that the analysis children forked afterwards
// find it read. Models the kernels do not answer for are left to the library; never raises.
void prepare_models(py::handle rf, py::handle vect);

// Why a host's classifiers and vectorisers (mappings of zone to model) cannot work together, or
// None when they can: for each zone both hold, the vectoriser must give as many features as the
// classifier was trained on. A pair from two trainings fails every prediction; it is refused at
// load rather than answered 0 with an error per request.
py::object pair_misfit(py::handle rf, py::handle vect);

// One zone's classifier and vectoriser.
class ZoneModels {
  public:
    ZoneModels(py::handle rf, py::handle vect);

    // The labels for texts computed without the library, or None when the kernels cannot answer
    // them (a model they do not reproduce, texts they do not read, rows they decline). Never
    // raises.
    py::object native_labels(py::handle texts) const;

    // The library's road, in two steps: the vectoriser's rows for texts, then the labels for
    // those rows (natively when the forest kernel reads them, by the library's classifier
    // otherwise).
    py::object library_rows(py::handle texts) const;
    py::object labels_of_rows(py::handle rows) const;

  private:
    py::object rf_, vect_;
    py::object forest_; // native_forest's handle, None when the library predicts
};

} // namespace vexa
