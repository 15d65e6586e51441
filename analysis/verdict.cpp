/*
 * Settles one request once its zones have been judged: merges the model verdicts with the WAF's
 * own, answers over the request's connection and queues a JSON record for DV. The steps run in a
 * fixed order and share the Analysis, chiefly "mz" and "bt" in jdata, ml_r and dv_mz_list. False
 * positives are suppressed between merging the zones and choosing the category, so category and
 * answer both follow what suppression leaves. The answer goes out before the DV record is built,
 * so a failure there cannot withhold it.
 */
#include "analysis/verdict.hpp"

#include "core/failure_text.hpp"

#include "analysis/false_positives.hpp"

namespace vexa {

namespace {

constexpr const char *msg_processing_result = "Request {} ({}) processing result: {}";
constexpr const char *msg_processing_dv_bt = "Processing request {} ({}) by DV (BT: {})";
constexpr const char *msg_processed_behavioral_model =
    "Request {} ({}) is processed by behavioral model";

// DV categories: blocked by the WAF only, found by the models only, both.
constexpr int category_waf_only = 11;
constexpr int category_models_only = 12;
constexpr int category_both = 13;

py::str key(const char *name) {
    return py::str(name);
}

// The flagged zones replace the WAF's matched zones in "mz", in zone order, so that the answer,
// "mz" and "mz_origin" name them alike; dv_mz_list holds them, distinct.
void combine_zone_verdicts(Analysis &a) {
    py::list flagged;
    for (const auto &[zone, verdict] : a.ml_rd)
        if (verdict == 1) {
            a.ml_r = 1;
            flagged.append(zone);
        }
    // With no flagged zone, "mz" keeps the WAF's zones and ml_r the value it came with.
    if (py::len(flagged) != 0)
        a.jdata[key("mz")] = join("|", distinct(flagged, false));
    a.dv_mz_list = distinct(split(py::str(member(a.jdata, key("mz"))), "|"), true);
    a.jdata[key("mz")] = join("|", a.dv_mz_list);
}

// At most one case applies. With kw_r 0, ml_r 1 and a non-empty "mz", "bt" becomes 12; with kw_r 1
// and ml_r 1 but an empty "mz", it keeps its value and no record is queued.
void assign_category(Analysis &a, py::handle kw_r) {
    py::int_ one(1), zero(0);
    bool has_zones = py_compare(member(a.jdata, key("mz")), py::str(""), Py_NE);
    if (py_equal(kw_r, one) && a.ml_r == 0)
        a.jdata[key("bt")] = category_waf_only;
    if (py_equal(kw_r, zero) && a.ml_r == 1 && has_zones)
        a.jdata[key("bt")] = category_models_only;
    if (py_equal(kw_r, one) && a.ml_r == 1 && has_zones)
        a.jdata[key("bt")] = category_both;
}

void send_result_line(Analysis &a) {
    py::str ml_resp_desc(a.ml_r == 0 ? "no signs of attack were detected"
                                     : "signs of an attack have been detected");
    py::object ml_ret_mz = core_attr("zone_replace")(py::str(member(a.jdata, key("mz"))));
    bool finding = truthy(a.openapi_attack_data);
    py::list pieces;
    pieces.append(a.request_id);
    // For id r1, zones Z and finding F the four lines are "r1,0", "r1,5,F", "r1,1,Z" and
    // "r1,6,Z,F".
    if (a.ml_r == 0 && !finding) {
        pieces.append(",0");
    } else if (a.ml_r == 0) {
        pieces.append(",5,");
        pieces.append(a.openapi_attack_data);
    } else if (!finding) {
        pieces.append(",1,");
        pieces.append(ml_ret_mz);
    } else {
        pieces.append(",6,");
        pieces.append(ml_ret_mz);
        pieces.append(",");
        pieces.append(a.openapi_attack_data);
    }
    py::object resp_desc = ml_resp_desc;
    if (finding)
        resp_desc = join("", py::make_tuple(ml_resp_desc, ", ", core_attr("oi_block_desc")));
    a.request.attr("sendall")(join("", pieces).attr("encode")("utf-8"));
    // Set only after sendall returns, so a failed send leaves the analysis unanswered.
    a.answered = true;
    log_event(a.log, "info", "analysis", msg_processing_result, quoted(a.request_id),
              quoted(a.vhost), resp_desc);
}

// record refers to the Analysis's own dictionary, not a copy, so the edits below also show in
// orig_jdata or jdata.
void queue_dv_record(Analysis &a, py::handle bt) {
    if (a.debug)
        log_event(a.log, "debug", "ml", msg_processing_dv_bt, quoted(a.request_id), quoted(a.vhost),
                  bt);
    py::object record;
    if (py_equal(bt, py::int_(category_waf_only))) {
        record = a.orig_jdata;
        record[key("bt")] = "11";
        record[key("mz_origin")] = "{}";
    } else {
        record = a.jdata;
        if (py::len(a.dv_mz_list) != 0) {
            py::object mz_origin =
                core_attr("mz_origin_gen")(a.orig_jdata, a.dv_mz_list, a.request_id, a.log);
            if (PyUnicode_Check(mz_origin.ptr()) && py::len(mz_origin) != 0)
                record[key("mz_origin")] = mz_origin;
        }
    }
    discard_member(record, "analysis_mode");
    // The queued text is a JSON array holding this single record.
    py::list batch;
    batch.append(record);
    py::object dv_record = py::module_::import("json").attr("dumps")(batch);
    core_attr("q_dv").attr("put")(dv_record);
}

} // namespace

void conclude(Analysis &a) {
    combine_zone_verdicts(a);
    // Taken before assign_category can overwrite "bt"; a value that is not a number raises here,
    // before anything is sent.
    py::object kw_r = py::int_(member(a.jdata, key("bt")));
    suppress_exported_false_positives(a);
    assign_category(a, kw_r);
    py::object bt = member(a.jdata, key("bt"));
    send_result_line(a);
    if (py_equal(bt, py::int_(category_waf_only)) || py_equal(bt, py::int_(category_models_only)) ||
        py_equal(bt, py::int_(category_both)))
        queue_dv_record(a, bt);
    if (a.debug)
        log_event(a.log, "debug", "ml", msg_processed_behavioral_model, quoted(a.request_id),
                  quoted(a.vhost));
}

} // namespace vexa
