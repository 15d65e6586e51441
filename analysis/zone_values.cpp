#include "analysis/zone_values.hpp"
#include "core/failure_text.hpp"
#include "core/kept_objects.hpp"

namespace vexa {

namespace {

constexpr const char *msg_multipart_values_failed =
    "An error occurred while processing request {} ({}) in zone {} "
    "with multipart/boundary data: {}";
constexpr const char *msg_boundary_successfully_processed =
    "Boundary data has been successfully processed for request {} ({})";

// Values of this length or shorter carry too little for the models to judge.
constexpr size_t min_value_length = 3;

// Each part splits once into its header lines and its content; both are values.
py::list multipart_pieces(const Analysis &a) {
    py::object parts = core_attr("get_boundary_data")(member(a.jdata, "body"), a.boundary);
    py::list pieces;
    for (py::handle part : parts)
        for (py::handle piece : part.attr("split")("\r\n\r\n", 1))
            pieces.append(piece);
    return pieces;
}

void append_multipart_values(const Analysis &a, py::list &data_list) {
    py::list pieces = multipart_pieces(a);
    py::object preprocess = core_attr("zone_b64decode_preprocessing");
    for (py::handle piece : pieces) {
        py::object flat = piece.attr("replace")("\r\n", " ");
        flat = space_runs().attr("sub")(" ", flat);
        data_list.append(preprocess(flat, a.log));
    }
}

// A body line longer than the model's input length reaches it in consecutive pieces.
void append_cut(py::list &data_list, py::handle value, Py_ssize_t piece_length) {
    Py_ssize_t length = py::len(value);
    if (length <= piece_length) {
        data_list.append(value);
        return;
    }
    for (Py_ssize_t start = 0; start < length; start += piece_length)
        data_list.append(value[py::slice(start, start + piece_length, 1)]);
}

void append_line_values(const Analysis &a, py::handle z, py::list &data_list) {
    py::object text = member(a.jdata, z);
    if (!has_member(core_attr("kv_zone"), z)) {
        data_list.append(text.attr("strip")());
        return;
    }
    bool is_body = py_equal(z, "body");
    Py_ssize_t piece_length = core_attr("limit_body").cast<Py_ssize_t>();
    py::object preprocess = core_attr("zone_b64decode_preprocessing");
    for (py::handle line : split(text, "\r\n")) {
        py::object value = preprocess(line.attr("strip")(), a.log);
        if (is_body)
            append_cut(data_list, value, piece_length);
        else
            data_list.append(value);
    }
}

// Empty values go, each distinct value is judged once, short ones are left out; the length
// is taken before stripping, so a padded short value still reaches the model.
py::list clean_up(py::handle data_list) {
    py::list out;
    for (py::handle value : distinct(data_list, true))
        if (py::len(value) > min_value_length)
            out.append(value.attr("strip")());
    return out;
}

} // namespace

py::list zone_values(const Analysis &a, py::handle z) {
    py::list data_list;
    if (py_equal(z, "body") && truthy(a.boundary)) {
        auto failure = guarded([&] { append_multipart_values(a, data_list); });
        if (failure)
            log_event(a.log, "error", "parsing", msg_multipart_values_failed, quoted(a.request_id),
                      quoted(a.vhost), z, *failure);
        else if (a.debug)
            log_event(a.log, "debug", "parsing", msg_boundary_successfully_processed,
                      quoted(a.request_id), quoted(a.vhost));
    }
    if (py::len(data_list) == 0)
        append_line_values(a, z, data_list);
    py::object normalised = core_attr("ai_data_normalization")(data_list, z, a.log, a.debug_value);
    return clean_up(normalised);
}

} // namespace vexa
