#include "analysis/false_positives.hpp"

#include "core/failure_text.hpp"

namespace vexa {

namespace {

constexpr const char *msg_too_large_exported_fp =
    "Data of request {} ({}) is too large and exported FP will not apply";
constexpr const char *msg_exported_fp_partially_applied =
    "The exported FP data has been partially applied to request {} ({}) in zone {}";
constexpr const char *msg_exported_fp_applied_zone =
    "The exported FP data has been applied to request {} ({}) in zone {}";
constexpr const char *msg_processing_exported_fp = "Request {} ({}) is processing for exported FP";
constexpr const char *msg_processing_exported_fp_failed =
    "An error occurred while processing exported FP data to request {} ({}): {}";

// The best fuzzy score at which an exported value explains a flagged one.
constexpr int explained_score = 95;

py::object contains_text(py::handle column, py::handle text) {
    return column.attr("str").attr("contains")(text, "regex"_a = false);
}

py::list copy_of(py::handle list) {
    return checked(PySequence_List(list.ptr()));
}

// Rows of the table that belong to the matched pattern; the pattern's kind decides how.
py::object select_rows(const Analysis &a) {
    py::object df = a.dv_data_df;
    py::object pattern = a.ml_vhost;
    if (py_equal(pattern, py::str("*")))
        return df;
    py::object column = df[py::str("vhost")];
    py::object mask;
    if (starts_with(pattern, "."))
        mask = compare(column, slice_from(pattern, 1), Py_EQ) | contains_text(column, pattern);
    else if (starts_with(pattern, "*."))
        mask = contains_text(column, slice_from(pattern, 1));
    else
        mask = compare(column, a.vhost, Py_EQ);
    return df[mask];
}

// One zone's exported values: every cell as text (a missing one reads "nan"), split into its
// "\r\n"-separated values, each kept once.
py::list exported_values(py::handle rows, py::handle zone) {
    py::object cells =
        rows[zone].attr("astype")(py::module_::import("builtins").attr("str")).attr("tolist")();
    py::str joined = join("\r\n", distinct(cells, true));
    return distinct(split(joined, "\r\n"), false);
}

void log_zone_error(const Analysis &a, const char *tmpl, py::handle zone, const py::str &error) {
    log_event(a.log, "error", "ml", tmpl, quoted(a.request_id), quoted(a.vhost), zone, error);
}

// Removes the zone from a.dv_mz_list when every flagged value is explained; otherwise leaves
// only the unexplained values in the zone's text.
void suppress_zone(Analysis &a, py::handle rows, py::handle zone) {
    py::object text = member(a.jdata, zone);
    if (py::len(text) > core_attr("limit_data_dv").cast<size_t>()) {
        log_event(a.log, "warn", "ml", msg_too_large_exported_fp, quoted(a.request_id),
                  quoted(a.vhost));
        return;
    }
    py::list efp_list = exported_values(rows, zone);
    py::list mz_data_list = distinct(split(text, "\r\n"), true);
    py::list mz_data_list_res = copy_of(mz_data_list);
    py::object extract_one = py::module_::import("fuzzywuzzy.process").attr("extractOne");
    int efp_cnt = 0;
    for (py::handle value : mz_data_list) {
        auto failure = guarded([&] {
            ++efp_cnt;
            py::object similarity = extract_one(value, efp_list)[py::int_(1)];
            if (py_compare(similarity, py::int_(explained_score), Py_GE)) {
                --efp_cnt;
                mz_data_list_res.attr("remove")(value);
                if (a.debug)
                    log_event(a.log, "debug", "ml", msg_exported_fp_partially_applied,
                              quoted(a.request_id), quoted(a.vhost), zone);
            }
        });
        if (failure)
            log_zone_error(a,
                           "An error occurred while partially applying exported FP data to request "
                           "{} ({}) in zone {}: {}",
                           zone, *failure);
    }
    if (efp_cnt < 1) {
        a.dv_mz_list.attr("remove")(zone);
        log_event(a.log, "info", "ml", msg_exported_fp_applied_zone, quoted(a.request_id),
                  quoted(a.vhost), zone);
        return;
    }
    auto failure = guarded([&] { a.jdata[zone] = join("\r\n", mz_data_list_res); });
    if (failure)
        log_zone_error(
            a, "An error occurred during partial FP application to request {} ({}) in zone {}: {}",
            zone, *failure);
}

void suppress(Analysis &a) {
    if (a.debug)
        log_event(a.log, "debug", "ml", msg_processing_exported_fp, quoted(a.request_id),
                  quoted(a.vhost));
    py::object rows = select_rows(a);
    py::list walk = copy_of(a.dv_mz_list);
    for (py::handle zone : walk) {
        auto failure = guarded([&] { suppress_zone(a, rows, zone); });
        if (failure)
            log_zone_error(a,
                           "An error occurred while applying exported FP data to request {} ({}) "
                           "in zone {}: {}",
                           zone, *failure);
    }
    if (py::len(a.dv_mz_list) != 0)
        a.jdata[py::str("mz")] = join("|", a.dv_mz_list);
    else
        a.ml_r = 0;
}

} // namespace

void suppress_exported_false_positives(Analysis &a) {
    if (a.ml_r != 1)
        return;
    // The only read of the table, and only for a request the models flagged: the manager process
    // hands over a copy of the whole table, which most analyses would never look at.
    a.dv_data_df = core_attr("ns").attr("dv_data_df");
    // Whether the table has rows decides if the guarded step runs at all: something in its place
    // that cannot say fails the whole analysis, which is answered as a failure.
    if (truthy(a.dv_data_df.attr("empty")))
        return;
    auto failure = guarded([&] { suppress(a); });
    if (failure) {
        a.ml_r = 1;
        log_event(a.log, "error", "ml", msg_processing_exported_fp_failed, quoted(a.request_id),
                  quoted(a.vhost), *failure);
    }
}

} // namespace vexa
