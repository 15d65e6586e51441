#include "core/intake.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "core/constants.hpp"
#include "core/failure_text.hpp"
#include "core/json_framing.hpp"
#include "core/kept_objects.hpp"
#include "core/scoped.hpp"
#include "core/text_view.hpp"
#include "core/waiting_connections.hpp"

namespace vexa {

namespace {

constexpr const char *msg_extracting_failed =
    "An error occurred while extracting {} from request {}: {}";
constexpr const char *text_closed_for_newer =
    "closed for a newer connection: the port is at its connection cap";

constexpr Py_ssize_t receive_chunk = 32768;
constexpr size_t receive_max_bytes = 64u << 20;

// Waits until the socket has something to read (data, the peer's close, or an error for recv
// to report), with the GIL released. A socket without a descriptor is left to recv to refuse.
void wait_readable(py::handle sock, double timeout_s) {
    int fd = sock.attr("fileno")().cast<int>();
    if (fd < 0)
        return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        int ready = 0, error = 0;
        {
            py::gil_scoped_release release;
            pollfd pfd{fd, POLLIN, 0};
            ready = ::poll(&pfd, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
            error = errno;
        }
        if (ready > 0)
            return;
        if (ready == 0)
            raise_error(py::module_::import("socket").attr("timeout"), py::str("timed out"));
        if (error != EINTR)
            raise_error(PyExc_OSError, py::make_tuple(error, std::strerror(error)));
        if (PyErr_CheckSignals() < 0)
            throw py::error_already_set();
    }
}

// A connection closed to make room for a newer one ends its receive as a failed one.
void stop_if_closed_for_newer(int fd) {
    if (closed_for_newer(fd))
        raise_error(PyExc_ConnectionAbortedError,
                    py::make_tuple(ECONNABORTED, text_closed_for_newer));
}

std::string_view bytes_view(py::handle bytes) {
    char *data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) < 0)
        throw py::error_already_set();
    return {data, static_cast<size_t>(size)};
}

// Depth of the deepest array or object outside strings. The interpreter's reader recurses per
// level; counting first keeps a deep document an ordinary "no" whatever the recursion limit.
bool nesting_within(py::handle text, int limit) {
    PyObject *obj = text.ptr();
    if (!PyUnicode_Check(obj) || PyUnicode_READY(obj) < 0)
        return true; // the reader itself decides about anything that is not a text
    TextView chars(obj);
    int depth = 0;
    bool in_string = false, escaped = false;
    for (size_t i = 0; i < chars.size(); ++i) {
        Py_UCS4 c = chars[i];
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

bool accepted_shape(py::handle value) {
    if (PyDict_Check(value.ptr()))
        return true;
    if (!PyList_Check(value.ptr()))
        return false;
    for (py::handle item : py::reinterpret_borrow<py::list>(value))
        if (!PyDict_Check(item.ptr()))
            return false;
    return true;
}

// The reader skips " ", TAB, LF and CR before a document, and a document of an accepted shape
// begins with "{" or "[": any other first character, or none, is a "no" without reading.
bool cannot_be_accepted(py::handle data) {
    PyObject *text = data.ptr();
    if (!is_plain_text(text))
        return false;
    TextView chars(text);
    for (size_t i = 0; i < chars.size(); ++i) {
        Py_UCS4 c = chars[i];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            return c != '{' && c != '[';
    }
    return true;
}

// Held with the GIL; never destroyed, so nothing is released after the interpreter has gone.
struct KeptDocument {
    int wanted = 0;
    py::object text, document;
};

KeptDocument &kept_document() {
    static Lifelong<KeptDocument> kept;
    return kept.get();
}

} // namespace

JsonDocumentKept::JsonDocumentKept() {
    ++kept_document().wanted;
}

JsonDocumentKept::~JsonDocumentKept() {
    KeptDocument &k = kept_document();
    --k.wanted;
    k.text = py::object();
    k.document = py::object();
}

py::object JsonDocumentKept::take(py::handle text) {
    KeptDocument &k = kept_document();
    if (!k.text || !k.text.is(text))
        return py::none();
    py::object document = std::move(k.document);
    k.text = py::object();
    return document;
}

py::bytes kw_socket_receiver(py::object sock) {
    double idle_timeout = scaled(receive_idle_timeout_s);
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration<double>(scaled(receive_message_deadline_s));
    py::object recv = sock.attr("recv");
    int fd = sock.attr("fileno")().cast<int>();
    // However the receive ends, the connection is no longer one that may be closed for a newer.
    AtExit received([fd] { message_received(fd); });
    std::string data;
    JsonFraming framing;
    for (;;) {
        std::chrono::duration<double> left = deadline - std::chrono::steady_clock::now();
        if (left.count() <= 0)
            raise_error(py::module_::import("socket").attr("timeout"), py::str("timed out"));
        wait_readable(sock, std::min(idle_timeout, left.count()));
        stop_if_closed_for_newer(fd);
        py::object part = recv(receive_chunk);
        std::string_view piece = bytes_view(part);
        if (piece.empty()) {
            // Closed for a newer connection while the read waited: not the peer's end.
            stop_if_closed_for_newer(fd);
            break; // the peer closed its side
        }
        message_part_arrived(fd);
        if (data.size() + piece.size() > receive_max_bytes)
            raise_error(PyExc_OSError,
                        py::make_tuple(EMSGSIZE,
                                       format("message longer than {} bytes", receive_max_bytes)));
        data.append(piece);
        framing.feed(piece);
        // A read that ends with "}" ends the message unless the text so far is still a valid
        // beginning of one: then the transport merely paused after an inner "}".
        if (piece.back() == '}' && framing.verdict() != JsonFraming::Verdict::unfinished)
            break;
    }
    return py::bytes(data);
}

bool is_json(py::object data) {
    // Only a text can be a message; the JSON reader would also accept bytes.
    if (!PyUnicode_Check(data.ptr()))
        return false;
    if (cannot_be_accepted(data) || !nesting_within(data, max_nesting_depth))
        return false;
    py::object document;
    bool accepted = false;
    auto failure = guarded([&] {
        document = py::module_::import("json").attr("loads")(data);
        accepted = accepted_shape(document);
    });
    if (failure || !accepted)
        return false;
    KeptDocument &k = kept_document();
    if (k.wanted > 0 && PyUnicode_CheckExact(data.ptr())) {
        k.text = data;
        k.document = document;
    }
    return true;
}

py::str get_dyn_b64_v(py::object jdata, py::object k, py::object request_id, py::object log) {
    py::str text("");
    auto failure = guarded([&] {
        py::object raw = py::object(jdata[k]).attr("encode")("utf-8");
        // The lenient decoder: characters outside the alphabet are skipped, not refused.
        py::object decoded = py::module_::import("base64").attr("b64decode")(raw);
        text = decoded.attr("decode")("utf-8", "ignore");
    });
    if (failure) {
        log_event(log, "error", "parsing", msg_extracting_failed, k, quoted(request_id), *failure);
        return py::str("");
    }
    return text;
}

} // namespace vexa
