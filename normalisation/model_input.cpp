/*
 * Replaces "+" by a space and folds runs of spaces in the values of the "args" and "body" zones,
 * changing the list in place. Each value first tries a native path for plain text and falls back
 * to Python method calls when that path declines. Values made only of digits, and values of other
 * zones, are left alone. An error outside the per-value guard makes the call return the copy taken
 * at the start.
 */
#include "normalisation/model_input.hpp"

#include "core/kept_objects.hpp"
#include "core/text_view.hpp"
#include "normalisation/cleanup_kernels.hpp"

#include <functional>
#include <optional>

namespace vexa {

namespace {

constexpr const char *msg_value_failed =
    "An error occurred while replacing \"+\" or removing many spaces in request data: {}, {}";
constexpr const char *msg_routine_failed =
    "An error occurred in ai_data_normalization function: {}";

bool is_form_zone(py::handle z) {
    return is_one_of(z, {"args", "body"});
}

// str.isdigit: at least one character, each a Unicode digit.
bool is_digit_text(const TextView &text) {
    for (size_t i = 0; i < text.size(); ++i)
        if (!Py_UNICODE_ISDIGIT(text[i]))
            return false;
    return text.size() > 0;
}

// A plain text in a plain list is cleaned natively: none of its steps can fail.
bool clean_plain_value(py::handle data_list, Py_ssize_t i, const std::function<bool()> &form) {
    // The length is read again because the caller's count was taken before the loop. False means
    // "not handled here", and the caller then takes the general path.
    if (i >= PyList_GET_SIZE(data_list.ptr()))
        return false;
    PyObject *v = PyList_GET_ITEM(data_list.ptr(), i);
    if (!is_plain_text(v))
        return false;
    // True means the value is finished, even when nothing changed. Digits are tested first, so the
    // zone is not compared for them.
    if (is_digit_text(TextView(v)) || !form())
        return true;
    py::str cleaned = from_u32(plus_and_space_runs(to_u32(v)));
    // PyList_SetItem takes over the reference, hence the release.
    PyList_SetItem(data_list.ptr(), i, cleaned.release().ptr());
    return true;
}

} // namespace

py::object ai_data_normalization(py::object data_list, py::object z, py::object log,
                                 py::object debug) {
    py::object orign_data_list = data_list.attr("copy")(); // a list that cannot be copied raises
    auto failure = guarded([&] {
        auto size = static_cast<Py_ssize_t>(py::len(data_list));
        // A plain-text zone name is compared once, when a value first needs it.
        std::optional<bool> form_zone;
        std::function<bool()> form = [&] {
            // The cached answer is reused only when the zone name is an exact str; for another
            // type the comparison is run again for each value that asks.
            if (!form_zone || !PyUnicode_CheckExact(z.ptr()))
                form_zone = is_form_zone(z);
            return *form_zone;
        };
        bool plain_list = PyList_CheckExact(data_list.ptr());
        for (Py_ssize_t i = 0; i < size; ++i) {
            if (plain_list && clean_plain_value(data_list, i, form))
                continue;
            py::object v = data_list[py::int_(i)];
            // A value without isdigit, such as None, raises here, outside the inner guard, so it
            // ends the whole loop.
            if (truthy(v.attr("isdigit")()))
                continue;
            if (!form())
                continue;
            auto value_failure = guarded([&] {
                // "+" goes first so that the spaces it leaves are folded too: "a+ +b" becomes "a
                // b".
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
