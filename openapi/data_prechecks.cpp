#include "openapi/data_prechecks.hpp"

#include <optional>

#include "core/py_boundary.hpp"
#include "openapi/format_checks.hpp"
#include "openapi/literal_values.hpp"
#include "openapi/zone_check.hpp"

namespace vexa {

namespace {

constexpr const char *text_pattern_failure = "Pattern validation failed in path \"{}\" (\"{}\")";
constexpr const char *text_float_failure = "Float validation failed in path \"{}\" ({})";
constexpr const char *msg_pair_error =
    "An error occurred while OpenAPI pre-validating in {}: {} ({} / {})";
constexpr const char *msg_phase_error =
    "An error occurred in OpenAPI data pre-validation in {}: {} ({} / {})";

// nullable: a value of nothing under a schema whose "nullable" is the boolean true itself.
bool drop_nullable(const ZoneCheck &c, py::handle sp, py::handle k, py::handle v) {
    py::object prop = member(sp, k);
    if (!v.is_none() || !has_member(prop, "nullable") || member(prop, "nullable").ptr() != Py_True)
        return false;
    remove_member(c.d, k);
    remove_member(sp, k);
    if (has_member(c.s, "required") && has_member(member(c.s, "required"), k)) {
        py::list rest;
        for (auto name : member(c.s, "required"))
            if (!py_equal(name, k))
                rest.append(name);
        set_member(c.s, "required", rest);
    }
    return true;
}

bool pattern_fails(py::handle prop, py::handle v) {
    if (!py_equal(member(prop, "type"), "string") || !has_member(prop, "pattern"))
        return false;
    if (!PyUnicode_Check(v.ptr()))
        return true;
    // A JSON Schema pattern matches anywhere in the value: "[a-f0-9]{32}" is met by "id-" and
    // 32 hex digits.
    return !truthy(py::module_::import("re").attr("search")(member(prop, "pattern"), v));
}

py::object convert_parameter(const ZoneCheck &c, py::handle prop, py::handle k, py::object v) {
    // The zone's values were read by their schemas already (zone_values); a value that is not text
    // is not read again.
    if (!PyUnicode_Check(v.ptr()) || !is_one_of(c.z, {"args", "cookie", "header"}) ||
        !is_one_of(member(prop, "type"), {"number", "integer", "boolean", "array"}))
        return v;
    v = literal_value(member(prop, "type"), v);
    set_member(c.d, k, v);
    return v;
}

bool float_fails(py::handle prop, py::handle v) {
    if (!py_equal(member(prop, "type"), "number") || !has_member(prop, "format"))
        return false;
    py::object fmt = member(prop, "format");
    if (!py_equal(fmt, "float") && !py_equal(fmt, "double"))
        return false;
    return !is_number(v);
}

// The pre-checks of one pair: a failure verdict, or nothing when the pair passes.
std::optional<py::list> check_pair(const ZoneCheck &c, py::handle sp, py::handle k, py::object v) {
    if (!has_member(sp, k) || !has_member(member(sp, k), "type"))
        return std::nullopt;
    if (drop_nullable(c, sp, k, v))
        return std::nullopt;
    py::object prop = member(sp, k);
    if (pattern_fails(prop, v))
        return detected(c, format(text_pattern_failure, c.selected_path, c.z));
    v = convert_parameter(c, prop, k, v);
    if (float_fails(prop, v))
        return detected(c, format(text_float_failure, c.selected_path, c.z));
    return std::nullopt;
}

} // namespace

std::optional<py::list> pre_checks(const ZoneCheck &c) {
    std::optional<py::list> verdict;
    // A body that is not a mapping (a list, a text) and a schema without its own "properties"
    // (an array, allOf, oneOf) are ordinary: there is nothing for these checks to walk.
    if (!PyDict_Check(c.d.ptr()) || !PyDict_Check(member_or_none(c.s, "properties").ptr()))
        return std::nullopt;
    auto phase_failure = guarded([&] {
        py::object sp = member(c.s, "properties");
        // A copy of the pairs: nullable values are removed from d during the walk.
        for (auto pair : c.d.attr("copy")().attr("items")()) {
            py::object k = member(pair, py::int_(0));
            py::object v = member(pair, py::int_(1));
            auto pair_failure = guarded([&] { verdict = check_pair(c, sp, k, v); });
            if (pair_failure)
                log_directly(c, msg_pair_error, *pair_failure, k);
            else if (verdict)
                return;
        }
    });
    if (phase_failure)
        log_directly(c, msg_phase_error, *phase_failure);
    return verdict;
}

} // namespace vexa
