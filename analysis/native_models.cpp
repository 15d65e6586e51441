#include "analysis/native_models.hpp"

#include "analysis/forest_predict.hpp"
#include "analysis/lean_models.hpp"
#include "analysis/tfidf_transform.hpp"

namespace vexa {

void prepare_models(py::handle rf, py::handle vect) {
    prepare_forests(rf);
    prepare_vectorisers(vect);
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
