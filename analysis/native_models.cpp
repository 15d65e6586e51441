#include "analysis/native_models.hpp"

#include "analysis/forest_predict.hpp"
#include "analysis/lean_models.hpp"
#include "analysis/tfidf_transform.hpp"

namespace vexa {

void prepare_models(py::handle rf, py::handle vect) {
    prepare_forests(rf);
    prepare_vectorisers(vect);
}

namespace {

constexpr const char *text_widths_differ =
    "in zone {} the vectoriser gives {} features and the classifier expects {}";

// The number of features a vectoriser gives: its vocabulary's size, or the fixed width of a
// hashing vectoriser; None when it tells neither.
py::object vectoriser_width(py::handle vect) {
    py::object vocabulary = py::getattr(vect, "vocabulary_", py::none());
    if (!vocabulary.is_none())
        return py::int_(py::len(vocabulary));
    return py::getattr(vect, "n_features", py::none());
}

} // namespace

py::object pair_misfit(py::handle rf, py::handle vect) {
    if (!PyDict_Check(rf.ptr()) || !PyDict_Check(vect.ptr()))
        return py::none();
    for (auto [zone, classifier] : py::reinterpret_borrow<py::dict>(rf)) {
        py::handle vectoriser = borrowed_member(vect, zone);
        if (!vectoriser)
            continue;
        py::object expected = py::getattr(classifier, "n_features_in_", py::none());
        py::object width = vectoriser_width(vectoriser);
        if (!expected.is_none() && !width.is_none() && !py_equal(expected, width))
            return format(text_widths_differ, zone, width, expected);
    }
    return py::none();
}

ZoneModels::ZoneModels(py::handle rf, py::handle vect)
    : rf_(py::reinterpret_borrow<py::object>(rf)), vect_(py::reinterpret_borrow<py::object>(vect)),
      forest_(native_forest(rf)) {}

py::object ZoneModels::native_labels(py::handle texts) const {
    // One batch per zone: a single transform and a single predict, however many values, the rows
    // going from one kernel to the other without the library's sparse matrix.
    if (forest_.is_none())
        return py::none();
    std::optional<NativeTfidf> rows = native_tfidf(vect_, texts);
    if (!rows)
        return py::none();
    return native_forest_classes(forest_, rows->sparse());
}

// A lean model's child unpickles the library's objects only here, when the kernels did not answer.
py::object ZoneModels::library_rows(py::handle texts) const {
    return library_model(vect_).attr("transform")(texts);
}

py::object ZoneModels::labels_of_rows(py::handle rows) const {
    py::object labels =
        forest_.is_none() ? py::none() : native_forest_classes(forest_, library_model(vect_), rows);
    return labels.is_none() ? library_model(rf_).attr("predict")(rows) : labels;
}

} // namespace vexa
