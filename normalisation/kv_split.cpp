/*
 * Turns one zone's text into separate items and takes Base64 off them, working on the shared
 * ZoneWork. The zone name picks a pair of separators; the text is cut into distinct pieces, and
 * each piece is decoded whole, or cut into key and value with one of them decoded, then joined
 * again. The whole-text step must come last, because it acts only when the item list is still
 * empty, and it rewrites the text rather than the list.
 */
#include "normalisation/kv_split.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "core/text_view.hpp"
#include "normalisation/item_decoding.hpp"

namespace vexa {

namespace {

constexpr const char *msg_processing_delimited_list_item_failed =
    "An error occurred while processing a delimited data list item in {}: {}";
constexpr const char *msg_zone_not_defined = "Zone {} is not defined while k/v processing";
constexpr const char *msg_delimiter_zone_not_set = "Delimiter for zone {} is not set";

struct Separators {
    const char *item; // between items
    const char *kv;   // key from value
};

constexpr std::pair<std::string_view, Separators> zone_separators[] = {
    {"args", {"&", "="}},
    {"body", {"&", "="}},
    {"cookie", {";", "="}},
    {"other_headers", {"\r\n", ":"}},
};

// Shorter values are too short to be worth a Base64 test.
constexpr Py_ssize_t min_decoded_value = 4;

std::optional<Separators> separators_for(py::handle z) {
    for (const auto &[zone, separators] : zone_separators)
        if (py_equal(z, py::str(zone.data(), zone.size())))
            return separators;
    return std::nullopt;
}

// Header values are decoded word by word (a header often carries a scheme word before its
// token); every other zone's text is decoded as a whole.
py::object decode_part(py::object text, const ZoneWork &w, bool is_headers) {
    // Splitting on white space and joining with one space also folds runs: "Bearer  dG9rZW4="
    // becomes "Bearer token". An empty text gives no words and joins back to an empty text.
    if (!is_headers)
        return zone_b64decode_text(text, w.z, w.log);
    py::object words = zone_b64decode(text.attr("split")(), w.z, w.log);
    return py::str(" ").attr("join")(words);
}

// text[begin:end].strip() of a plain text.
py::object stripped(PyObject *text, Py_ssize_t begin, Py_ssize_t end) {
    // Both ends move as indexes first, so a single substring is made. For all-blank text the first
    // loop stops at the end and the result is empty.
    TextView chars(text);
    while (begin < end && Py_UNICODE_ISSPACE(chars[static_cast<size_t>(begin)]))
        ++begin;
    while (end > begin && Py_UNICODE_ISSPACE(chars[static_cast<size_t>(end - 1)]))
        --end;
    return checked(PyUnicode_Substring(text, begin, end));
}

// The key and the value of a piece, each stripped, as item.split(kv, 1) gives them; nullopt
// without the separator.
std::optional<std::pair<py::object, py::object>> key_and_value(const py::object &item,
                                                               const py::str &kv) {
    PyObject *text = item.ptr();
    if (!is_plain_text(text)) {
        if (!has_member(item, kv))
            return std::nullopt;
        py::list cut = item.attr("split")(kv, 1);
        return std::make_pair(cut[0].attr("strip")(), cut[1].attr("strip")());
    }
    // The search runs forward, so only the first separator cuts: "a=b=c" gives "a" and "b=c". A
    // result of -1 means absent, while -2 means a Python error is already set and has to be
    // raised.
    Py_ssize_t size = PyUnicode_GET_LENGTH(text);
    Py_ssize_t at = PyUnicode_Find(text, kv.ptr(), 0, size, 1);
    if (at == -2)
        throw py::error_already_set();
    if (at < 0)
        return std::nullopt;
    return std::make_pair(stripped(text, 0, at),
                          stripped(text, at + PyUnicode_GET_LENGTH(kv.ptr()), size));
}

py::object stripped(const py::object &item) {
    PyObject *text = item.ptr();
    if (!is_plain_text(text))
        return item.attr("strip")();
    return stripped(text, 0, PyUnicode_GET_LENGTH(text));
}

py::object split_piece(const py::object &item, const ZoneWork &w, const Separators &sep,
                       bool is_headers) {
    // This test comes before the cut because Base64 padding looks like a separator: "dGVzdA=="
    // decodes to "test" here, but would otherwise be cut into "dGVzdA" and "=".
    if (is_base64(item))
        return zone_b64decode_preprocessing(item, w.log);
    py::str kv_delimiter(sep.kv);
    if (auto cut = key_and_value(item, kv_delimiter)) {
        auto &[k, v] = *cut;
        // The length before decoding picks the case. An empty value means the key may carry the
        // Base64, so "dGVzdA=" becomes "test" with its separator dropped; one to three characters
        // stay as they are.
        Py_ssize_t v_len = py::len(v);
        if (v_len == 0)
            k = decode_part(k, w, is_headers);
        else if (v_len >= min_decoded_value)
            v = decode_part(v, w, is_headers);
        if (v_len == 0)
            return k;
        // Both parts are already stripped, so spacing is made uniform: "Host:x" becomes "Host: x"
        // in headers, and "a = b" becomes "a=b" elsewhere.
        return is_headers ? k + py::str(": ") + v : k + kv_delimiter + v;
    }
    py::object v = stripped(item);
    if (py::len(v) >= min_decoded_value)
        v = zone_b64decode_text(v, w.z, w.log);
    return v;
}

// The pieces between separators, without empty ones, each once.
py::list distinct_pieces(const py::object &data, const char *delimiter) {
    // A dict serves as a set that keeps first-seen order: "a=1&b=2&a=1" gives "a=1", "b=2". Pieces
    // are compared before decoding, so two that decode to the same text both stay.
    py::dict seen;
    for (py::handle piece : data.attr("split")(delimiter))
        if (py::len(piece) > 0)
            seen[piece] = py::none();
    py::list pieces;
    for (auto piece : seen)
        pieces.append(piece.first);
    return pieces;
}

void split_at(ZoneWork &w, const Separators &sep) {
    bool is_headers = py_equal(w.z, "other_headers");
    py::list pieces = distinct_pieces(w.data, sep.item);
    py::list data_list_new;
    for (py::handle piece : pieces) {
        py::object item = py::reinterpret_borrow<py::object>(piece);
        // A piece that fails is logged and left out, and the loop goes on with the next one.
        auto failure =
            guarded([&] { data_list_new.append(split_piece(item, w, sep, is_headers)); });
        if (failure)
            log_event(w.log, "error", "parsing", msg_processing_delimited_list_item_failed, w.z,
                      *failure);
    }
    // If every piece failed, the undecoded pieces become the items instead of an empty list.
    w.data_list = py::len(data_list_new) > 0 ? py::list(data_list_new) : pieces;
}

// A text made only of separators, or of a zone without separators, may still be Base64 as a whole.
void decode_whole_text(ZoneWork &w) {
    if (py::len(w.data_list) > 0 || py::len(w.data) < min_decoded_value)
        return;
    py::object v = zone_b64decode_text(w.data, w.z, w.log);
    if (py::len(v) > 0)
        w.data = v;
}

} // namespace

void split_key_values(ZoneWork &w) {
    std::optional<Separators> sep = separators_for(w.z);
    if (sep) {
        split_at(w, *sep);
    } else {
        // An unknown zone is not fatal: both errors are logged, the item list stays as the caller
        // left it, and the whole text can still be decoded below.
        log_event(w.log, "error", "parsing", msg_zone_not_defined, w.z);
        log_event(w.log, "error", "parsing", msg_delimiter_zone_not_set, w.z);
    }
    decode_whole_text(w);
}

} // namespace vexa
