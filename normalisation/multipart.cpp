#include "normalisation/multipart.hpp"

#include "core/kept_objects.hpp"

namespace vexa {

namespace {

constexpr const char *msg_boundary_occurs_many_times =
    "An error occurred while processing boundary in headers ({}): "
    "multiple occurrence ({} times)";
constexpr const char *msg_boundary_failed =
    "An error occurred while processing boundary in headers ({}): {}";

const py::object &boundary_pattern() {
    return kept([] {
        return re_compile(
            R"re(content-type:\s*multipart/form-data\s*;\s*boundary\s*=\s*(\S{1,70}))re", true);
    });
}

// What the error messages say about the header block: the header names only. The values carry
// credentials (Authorization, API keys, session cookies) and the messages reach the log file and
// the event collector.
py::str header_names(const py::object &headers) {
    if (!PyUnicode_Check(headers.ptr()))
        return py::str("");
    py::list names;
    for (py::handle line : headers.attr("split")("\r\n")) {
        py::object text = py::reinterpret_borrow<py::object>(line);
        // A line that starts with white space is a folded continuation of the previous value.
        bool continues_value = py::len(text.attr("lstrip")()) != py::len(text);
        if (continues_value || !has_member(text, ":"))
            continue;
        py::object name = text.attr("split")(":", 1)[py::int_(0)].attr("strip")();
        if (py::len(name) > 0)
            names.append(name);
    }
    return py::str(", ").attr("join")(names);
}

// A twin of the quote removal in openapi/multipart_fields.cpp `boundary_of`, kept apart on
// purpose: this one strips every quote at either end, as the boundary the models learned from
// was read, where the OpenAPI reader removes one pair as a client means it.
py::object unquoted(py::object value) {
    py::str quote("\"");
    if (starts_with(value, quote) && ends_with(value, quote))
        return value.attr("strip")(quote);
    return value;
}

// "^\r\n$": a bare CR LF, or CR LF and the one final LF that "$" lets through.
bool is_bare_line_break(py::handle piece) {
    return is_one_of(piece, {"\r\n", "\r\n\n"});
}

} // namespace

// The OpenAPI reader's boundary_of is a twin kept on purpose: this one searches the raw header
// block as the normalised values the models learned from were cut, that one reads the parameters
// of the request's Content-Type; one reader for both would change what one side reads.
py::object is_boundary(py::object headers, py::object log) {
    py::object result = py::str("");
    auto failure = guarded([&] {
        py::list found = boundary_pattern().attr("findall")(headers);
        Py_ssize_t count = py::len(found);
        if (count == 1) {
            result = unquoted(found[0]);
        } else if (count > 1 && py::len(py::set(found)) > 1) {
            log_event(log, "error", "parsing", msg_boundary_occurs_many_times,
                      header_names(headers), count);
        }
    });
    if (failure) {
        log_event(log, "error", "parsing", msg_boundary_failed, header_names(headers), *failure);
        result = py::str("");
    }
    return result;
}

py::object get_boundary_data(py::object data, py::object boundary) {
    py::list pieces;
    if (truthy(boundary)) {
        py::object boundary_delim = py::str("--") + boundary;
        py::object boundary_delim_last = boundary_delim + py::str("--");
        data = data.attr("replace")(boundary_delim_last, "");
        for (py::handle piece : data.attr("split")(boundary_delim)) {
            if (is_bare_line_break(piece))
                continue;
            pieces.append(piece.attr("strip")());
        }
    }
    if (py::len(pieces) == 0)
        return data;
    py::list parts;
    for (py::handle piece : pieces)
        if (py::len(piece) > 0)
            parts.append(piece);
    return parts;
}

void prepare_multipart() {
    boundary_pattern();
}

} // namespace vexa
