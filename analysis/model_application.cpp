/*
 * Labels one zone's values and collects those labelled 1. The native kernels are asked first, with
 * the raw values; when they give None, the library's vectoriser makes rows and the labels are
 * taken from those. The model work runs inside `guarded`, so a failure is logged and the results
 * gathered up to then are still returned.
 */
#include "analysis/model_application.hpp"

#include "analysis/native_models.hpp"
#include "core/failure_text.hpp"
#include "core/py_boundary.hpp"

namespace vexa {

namespace {

constexpr const char *msg_transforming_zone = "Transforming data of request {} ({}) in zone {}";
constexpr const char *msg_predicting_zone = "Predicting data of request {} ({}) in zone {}";
constexpr const char *msg_transformed_and_predicted_zone =
    "Transformed and predicted data of request {} ({}) in zone {}";
constexpr const char *msg_predicting_zone_failed =
    "An error occurred while predicting data of request {} ({}) in zone {}: {}";
constexpr const char *msg_predicted_zone = "Predicted data of request {} ({}) in zone {}";

// Labels are compared element-wise as a numpy array; the sum above tells only that some label is
// positive, the positions come from labels that are exactly 1.
py::object attack_positions(py::handle labels) {
    // A plain list compared with 1 would give a single False, hence the array. For labels 0, 1, 0,
    // 1 `where` gives a one-element tuple whose item 0 holds positions 1 and 3.
    py::module_ np = py::module_::import("numpy");
    py::object as_array = np.attr("array")(labels);
    return np.attr("where")(compare(as_array, py::int_(1), Py_EQ))[py::int_(0)];
}

// Labels 2 and 0 add up to 2, so the result is True with an empty list; labels 1 and -1 add up to
// 0, so no position is looked up.
bool labels_sum_positive(py::handle labels) {
    py::object total = py::module_::import("builtins").attr("sum")(labels, py::int_(0));
    return total > py::int_(0);
}

} // namespace

py::tuple attack_analysis(py::object rf, py::object vect, py::object request_id, py::object vhost,
                          py::object z, py::object data_list, py::object log, py::object debug) {
    bool res = false;
    py::list res_list;
    auto debug_msg = [&](const char *msg) {
        if (truthy(debug))
            log_event(log, "debug", "ml", msg, quoted(request_id), quoted(vhost), z);
    };
    auto failure = guarded([&] {
        debug_msg(msg_transforming_zone);
        ZoneModels models(rf, vect);
        // The kernels answer the whole batch, or the library's vectoriser makes the rows.
        py::object y = models.native_labels(data_list);
        // `h` stays None when the kernels answered, and is then not used.
        py::object h = y.is_none() ? models.library_rows(data_list) : py::none();
        debug_msg(msg_predicting_zone);
        if (y.is_none())
            y = models.labels_of_rows(h);
        debug_msg(msg_transformed_and_predicted_zone);
        if (labels_sum_positive(y)) {
            // Set before the loop, so a failure while collecting leaves True with a partial list.
            res = true;
            for (py::handle i : attack_positions(y))
                res_list.append(data_list[i]);
        }
    });
    if (failure)
        log_event(log, "error", "ml", msg_predicting_zone_failed, quoted(request_id), quoted(vhost),
                  z, *failure);
    debug_msg(msg_predicted_zone);
    return py::make_tuple(py::bool_(res), res_list);
}

} // namespace vexa
