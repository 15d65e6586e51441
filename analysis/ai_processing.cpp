/*
 * Carries one request from its raw arguments to an answer. ai_processing gathers the arguments
 * into an Analysis, which analyse passes through preparation, normalisation and the zone loop, and
 * then to conclude unless the memory check has ended the run. The steps share results through that
 * struct: jdata holds the texts being rewritten, ml_rd the result for each zone, and answered
 * whether a reply has already gone out. Work on a single zone is largely guarded and logged on the
 * spot, so one bad zone need not stop the others; what escapes ends in handle_failure.
 */
#include "analysis/ai_processing.hpp"

#include "core/constants.hpp"
#include "core/failure_text.hpp"

#include "analysis/analysis_state.hpp"
#include "analysis/verdict.hpp"
#include "analysis/zone_values.hpp"

namespace vexa {

namespace {

constexpr const char *msg_being_prepared_processing_behavioral =
    "Request {} ({}) is being prepared for processing by behavioral models";
constexpr const char *msg_normalization_failed =
    "An error occurred during data normalization in {}: {}";
constexpr const char *msg_processing_behavioral_model =
    "Request {} ({}) is processing by behavioral model";
constexpr const char *msg_wl_applying_zone = "WL is applying to request {} ({}) in zone {}";
constexpr const char *msg_applying_wl_zone_sec =
    "Applying WL to request {} ({}) in zone {} was {} sec.";
constexpr const char *msg_wl_applied_zone = "WL has been applied to request {} ({}) in zone {}";
constexpr const char *msg_applying_wl_zone_failed =
    "An error occurred while applying WL to request {} ({}) in zone {}: {}";
constexpr const char *msg_processing_behavioral_model_zone =
    "Request {} ({}) is processing by behavioral model in zone {}";
constexpr const char *msg_processed_behavioral_model_zone =
    "Request {} ({}) has been processed by behavioral model in zone {}";
constexpr const char *msg_processing_behavioral_model_zone_failed =
    "An error occurred while processing request {} ({}) by behavioral model in zone {}: {}";
constexpr const char *msg_processing_zone = "Request {} ({}) is processing in zone {}";
constexpr const char *msg_successfully_preprocessed_zone =
    "Data successfully preprocessed for request {} ({}) in zone {}";
constexpr const char *msg_analysis_completed_zone =
    "Analysis of request {} is completed in zone {}: {}";
constexpr const char *msg_processing_behavioral_model_failed =
    "An error occurred while processing request {} ({}) by behavioral model: {}";
constexpr const char *msg_processing_result_failed =
    "An error occurred while processing result \"3\" for request {} ({}): {}";

// A zone text of this length or shorter is left as decoded.
constexpr size_t min_normalised_length = 3;
// A white-list pass that the whole-second clock sees lasting longer than this is reported.
constexpr long long slow_white_list_seconds = 1;

// Truncates Python's time.time(), so a difference of two readings counts second boundaries, not
// elapsed time: 10.9 to 12.0 gives 2, while 10.0 to 11.9 gives 1. With a limit of 1, only the
// first of these is reported as slow.
long long whole_seconds_now() {
    return static_cast<long long>(py::module_::import("time").attr("time")().cast<double>());
}

// Must run before normalise_zones, which passes on the boundary found here and starts replacing
// the texts that orig_jdata is meant to preserve.
void begin_analysis(Analysis &a) {
    if (a.debug)
        log_event(a.log, "debug", "ml", msg_being_prepared_processing_behavioral,
                  quoted(a.request_id), quoted(a.vhost));
    // The inspection sees the record as the handler decoded it, before any normalisation.
    if (py_equal(a.analysis_mode, py::int_(3)) && truthy(a.openapi_schemas_data))
        a.openapi_attack_data = core_attr("openapi_inspection")(
            a.openapi_schemas_data, a.jdata, a.vhost, a.request_id, a.log, a.debug_value);
    // Held separately because the exported false-positive step can later write a new "mz" into
    // jdata.
    a.mz = member(a.jdata, "mz");
    a.orig_jdata = a.jdata.attr("copy")();
    // With an empty body the lookup is skipped, and the normaliser receives the boundary's
    // default.
    if (py::len(member(a.jdata, "body")) != 0)
        a.boundary = core_attr("is_boundary")(member(a.jdata, "other_headers"), a.log);
}

void normalise_zones(Analysis &a) {
    // Looked up outside the guard below, so a failure here ends the whole run instead of being
    // logged for one zone.
    py::object normalise = core_attr("req_data_normalization");
    for (py::handle z : core_attr("zones")) {
        // Each zone has its own guard. The assignment to jdata is the last step inside it, so a
        // zone whose normalisation fails keeps its earlier text and is still judged by the models.
        auto failure = guarded([&] {
            py::object text = member(a.jdata, z);
            // The limit is exclusive: a text of length 3 stays as it is, one of length 4 is
            // normalised.
            if (py::len(text) > min_normalised_length)
                a.jdata[z] = normalise(z, text, a.boundary, a.log, a.debug_value);
        });
        if (failure)
            log_event(a.log, "error", "parsing", msg_normalization_failed, z, *failure);
    }
    if (a.debug)
        log_event(a.log, "info", "ml", msg_processing_behavioral_model, quoted(a.request_id),
                  quoted(a.vhost));
}

// The flagged values that the built-in white list does not excuse. On a failure the zone keeps
// what the pass had finished with: nothing, since the list is only taken once complete.
py::list apply_white_list(const Analysis &a, py::handle z, py::handle flagged) {
    py::list data;
    auto failure = guarded([&] {
        if (a.debug)
            log_event(a.log, "debug", "ml", msg_wl_applying_zone, quoted(a.request_id),
                      quoted(a.vhost), z);
        long long sts = whole_seconds_now();
        py::object is_wl_zone = core_attr("is_wl_zone");
        py::list kept;
        for (py::handle value : flagged)
            if (!truthy(is_wl_zone(value, z)))
                kept.append(value);
        // A failure in the loop above leaves data empty, and judge_zone then counts the zone as
        // not attacked. A failure in the timing or logging below comes too late to lose the kept
        // values.
        data = kept;
        long long dts = whole_seconds_now() - sts;
        if (dts > slow_white_list_seconds)
            log_event(a.log, "warn", "ml", msg_applying_wl_zone_sec, quoted(a.request_id),
                      quoted(a.vhost), z, dts);
        if (a.debug)
            log_event(a.log, "debug", "ml", msg_wl_applied_zone, quoted(a.request_id),
                      quoted(a.vhost), z);
    });
    if (failure)
        log_event(a.log, "error", "ml", msg_applying_wl_zone_failed, quoted(a.request_id),
                  quoted(a.vhost), z, *failure);
    return data;
}

// Runs the zone's model and the white list; true when attack values remain (in attack_data).
bool judge_zone(const Analysis &a, py::handle z, py::handle data_list, py::list &attack_data) {
    // Lives outside the guard so that its value survives a failure. It turns true only after all
    // remaining values are in attack_data; if copying them fails midway, the zone stays unflagged
    // and zone_pass ignores the partial list.
    bool flagged = false;
    auto failure = guarded([&] {
        if (a.debug)
            log_event(a.log, "debug", "ml", msg_processing_behavioral_model_zone,
                      quoted(a.request_id), quoted(a.vhost), z);
        // A zone without a model in the pattern's set fails here and counts as not attacked.
        py::object ret =
            core_attr("attack_analysis")(member(a.rf, z), member(a.vect, z), a.request_id, a.vhost,
                                         z, data_list, a.log, a.debug_value);
        // Item 0 is the model's decision and item 1 the values behind it, which are read only when
        // the decision is true.
        if (truthy(ret[py::int_(0)])) {
            py::list data = apply_white_list(a, z, ret[py::int_(1)]);
            // When the white list excuses every value, the zone ends as not attacked even though
            // the model flagged it.
            if (py::len(data) != 0) {
                for (py::handle value : data)
                    attack_data.append(value);
                flagged = true;
            }
        }
        if (a.debug)
            log_event(a.log, "debug", "ml", msg_processed_behavioral_model_zone,
                      quoted(a.request_id), quoted(a.vhost), z);
    });
    if (failure)
        log_event(a.log, "error", "ml", msg_processing_behavioral_model_zone_failed,
                  quoted(a.request_id), quoted(a.vhost), z, *failure);
    return flagged;
}

// False when the memory guard refused: the refusal has then been answered and the run ends.
bool zone_pass(Analysis &a) {
    for (py::handle zone : core_attr("zones")) {
        // This takes a reference without converting or checking the type, so the entries of zones
        // must already be Python strings.
        py::str z = py::reinterpret_borrow<py::str>(zone);
        if (a.debug)
            log_event(a.log, "debug", "ml", msg_processing_zone, quoted(a.request_id),
                      quoted(a.vhost), z);
        py::list data_list = zone_values(a, z);
        if (a.debug)
            log_event(a.log, "debug", "parsing", msg_successfully_preprocessed_zone,
                      quoted(a.request_id), quoted(a.vhost), z);
        // Checked again for each zone, before its model runs, so a run can stop partway with ml_rd
        // only partly filled; conclude is then not called.
        if (!truthy(core_attr("check_available_memory")(min_mem_available, a.request_id, a.log))) {
            a.request.attr("sendall")(a.kw_resp_4);
            // Set only once sendall has returned. If the send raises, the flag is still false and
            // handle_failure replies with kw_resp_3.
            a.answered = true;
            return false;
        }
        py::list attack_data;
        // A zone without values never reaches the model and is recorded as 0.
        bool flagged = py::len(data_list) != 0 && judge_zone(a, z, data_list, attack_data);
        // The zone's text is cut down to its attack values, so attack values a, b, a leave a and b
        // separated by "\r\n". The exported false-positive step splits on that same separator.
        if (flagged)
            a.jdata[z] = join("\r\n", distinct(attack_data, true));
        a.ml_rd.emplace_back(z, flagged ? 1 : 0);
        if (a.debug)
            log_event(a.log, "debug", "ml", msg_analysis_completed_zone, quoted(a.request_id), z,
                      flagged ? "anomaly detected" : "no anomaly detected");
    }
    return true;
}

void analyse(Analysis &a) {
    begin_analysis(a);
    normalise_zones(a);
    // A false result means the refusal has already been sent, so conclude must not run.
    if (zone_pass(a))
        conclude(a);
}

// Any failure before the answer is answered with code 3; after it, only logged, so that the
// WAF never reads two answers on one connection.
void handle_failure(const Analysis &a, const py::str &error) {
    // Replying can fail too, for example on a closed connection. The throw then skips the log line
    // for the first error, and only the send error is logged, with its own message.
    auto failure = guarded([&] {
        if (!a.answered)
            a.request.attr("sendall")(a.kw_resp_3);
        log_event(a.log, "error", "ml", msg_processing_behavioral_model_failed,
                  quoted(a.request_id), quoted(a.vhost), error);
    });
    if (failure)
        log_event(a.log, "error", "ml", msg_processing_result_failed, quoted(a.request_id),
                  quoted(a.vhost), *failure);
}

} // namespace

void ai_processing(py::object request, py::object jdata, py::object vhost, py::object request_id,
                   py::object kw_resp_3, py::object kw_resp_4, py::object ml_vhost, py::object rf,
                   py::object vect, py::object analysis_mode, py::object openapi_schemas_data,
                   py::object log, py::object debug) {
    // Designated initialisers must follow the order in which Analysis declares its fields; the
    // working fields not named here start from their defaults.
    Analysis a{.request = std::move(request),
               .jdata = std::move(jdata),
               .vhost = std::move(vhost),
               .request_id = std::move(request_id),
               .kw_resp_3 = std::move(kw_resp_3),
               .kw_resp_4 = std::move(kw_resp_4),
               .ml_vhost = std::move(ml_vhost),
               .rf = std::move(rf),
               .vect = std::move(vect),
               .analysis_mode = std::move(analysis_mode),
               .openapi_schemas_data = std::move(openapi_schemas_data),
               .log = std::move(log),
               .debug_value = std::move(debug)};
    auto failure = guarded([&] {
        // Evaluated inside the guard because asking a Python object for its truth value can raise.
        // Until then debug is false.
        a.debug = truthy(a.debug_value);
        analyse(a);
    });
    if (failure)
        handle_failure(a, *failure);
}

} // namespace vexa
