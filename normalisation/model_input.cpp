#include "normalisation/model_input.hpp"

#include "core/kept_objects.hpp"

namespace vexa {

namespace {

constexpr const char *msg_value_failed =
    "An error occurred while replacing \"+\" or removing many spaces in request data: {}, {}";
constexpr const char *msg_routine_failed =
    "An error occurred in ai_data_normalization function: {}";

bool is_form_zone(py::handle z) {
    return py_equal(z, "args") || py_equal(z, "body");
}

} // namespace

py::object ai_data_normalization(py::object data_list, py::object z, py::object log,
                                 py::object debug) {
    py::object orign_data_list = data_list.attr("copy")(); // a list that cannot be copied raises
    auto failure = guarded([&] {
        auto size = static_cast<Py_ssize_t>(py::len(data_list));
        for (Py_ssize_t i = 0; i < size; ++i) {
            py::object v = data_list[py::int_(i)];
            if (truthy(v.attr("isdigit")()))
                continue;
            if (!is_form_zone(z))
                continue;
            auto value_failure = guarded([&] {
                py::object spaced = data_list[py::int_(i)].attr("replace")("+", " ");
                data_list[py::int_(i)] = space_runs().attr("sub")(" ", spaced);
            });
            if (value_failure && truthy(debug))
                log_event(log, "error", "parsing", msg_value_failed, data_list[py::int_(i)],
                          *value_failure);
        }
    });
    if (failure) {
        log_event(log, "error", "parsing", msg_routine_failed, *failure);
        return orign_data_list;
    }
    return data_list;
}

} // namespace vexa
