#include "analysis/model_application.hpp"

#include "analysis/forest_predict.hpp"
#include "analysis/lean_models.hpp"
#include "analysis/tfidf_transform.hpp"
#include "core/failure_text.hpp"
#include "core/py_boundary.hpp"

namespace vexa {

namespace {

void log_ml(py::handle log, const char *level, py::handle description) {
    log_event(log, level, "ml", description);
}

// Labels are compared element-wise as a numpy array; the sum above tells only that some label is
// positive, the positions come from labels that are exactly 1.
py::object attack_positions(py::handle labels) {
    py::module_ np = py::module_::import("numpy");
    py::object as_array = np.attr("array")(labels);
    return np.attr("where")(compare(as_array, py::int_(1), Py_EQ))[py::int_(0)];
}

bool labels_sum_positive(py::handle labels) {
    py::object total = py::module_::import("builtins").attr("sum")(labels, py::int_(0));
    return total > py::int_(0);
}

} // namespace

py::tuple attack_analysis(py::object rf, py::object vect, py::object request_id, py::object vhost,
                          py::object z, py::object data_list, py::object log, py::object debug) {
    bool res = false;
    py::list res_list;
    auto debug_msg = [&](const char *tmpl) {
        if (truthy(debug))
            log_ml(log, "debug", format(tmpl, quoted(request_id), quoted(vhost), z));
    };
    auto failure = guarded([&] {
        debug_msg("Transforming data of request {} ({}) in zone {}");
        // One batch per zone: a single transform and a single predict, however many values.
        // When both kernels answer for the zone's models, the rows go from one to the other
        // without the library's sparse matrix.
        py::object forest = native_forest(rf);
        std::optional<NativeTfidf> rows;
        if (!forest.is_none())
            rows = native_tfidf(vect, data_list);
        // What the kernels do not answer the library's own objects do; a lean model's child
        // unpickles them only then.
        py::object h = rows ? py::none() : library_model(vect).attr("transform")(data_list);
        debug_msg("Predicting data of request {} ({}) in zone {}");
        py::object y = rows ? native_forest_classes(forest, rows->sparse()) : py::none();
        if (rows && y.is_none()) // the forest kernel declined these rows
            h = library_model(vect).attr("transform")(data_list);
        if (y.is_none())
            y = forest_predict(library_model(rf), library_model(vect), h);
        debug_msg("Transformed and predicted data of request {} ({}) in zone {}");
        if (labels_sum_positive(y)) {
            res = true;
            for (py::handle i : attack_positions(y))
                res_list.append(data_list[i]);
        }
    });
    if (failure)
        log_ml(log, "error",
               format("An error occurred while predicting data of request {} ({}) in zone {}: {}",
                      quoted(request_id), quoted(vhost), z, *failure));
    debug_msg("Predicted data of request {} ({}) in zone {}");
    return py::make_tuple(py::bool_(res), res_list);
}

} // namespace vexa
