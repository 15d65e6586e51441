#include "normalisation/json_flatten.hpp"

#include "core/constants.hpp"
#include "core/kept_objects.hpp"
#include "normalisation/item_decoding.hpp"

namespace vexa {

namespace {

constexpr const char *msg_processing_zone_json_format_failed =
    "An error occurred while processing the data in zone {} in JSON format: {}";

[[noreturn]] void too_deep() {
    raise_error(PyExc_RecursionError,
                py::str("maximum recursion depth exceeded while calling a Python object"));
}

void collect(py::handle node, py::list &keys, py::list &values, int depth);

// The elements of an array, each held while it is used; the size is read again at every step, so
// a structure that changes under the walk (through a caller's comparison hook) cannot be overrun.
template <class F> void for_each_element(py::handle array, F f) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(array.ptr()); ++i)
        f(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(array.ptr(), i)));
}

// A member's value that is an array: an object element gives its member values as they are,
// any other element is taken whole.
void collect_array_values(py::handle array, py::list &values) {
    for_each_element(array, [&](const py::object &element) {
        if (PyDict_Check(element.ptr())) {
            for (auto member : py::reinterpret_borrow<py::dict>(element))
                append(values, member.second);
        } else {
            append(values, element);
        }
    });
}

void collect_object(py::handle object, py::list &keys, py::list &values, int depth) {
    // Members by name, in the interpreter's ordering of texts (code point order); names are
    // unique, so the pairs sort by name alone.
    py::list members = checked(PyDict_Items(object.ptr()));
    if (PyList_Sort(members.ptr()) != 0)
        throw py::error_already_set();
    for (py::handle member : members) {
        py::handle name = PyTuple_GET_ITEM(member.ptr(), 0);
        py::handle value = PyTuple_GET_ITEM(member.ptr(), 1);
        bool is_array = PyList_Check(value.ptr());
        bool is_object = PyDict_Check(value.ptr());
        if (is_array || is_object)
            collect(value, keys, values, depth + 1);
        append(keys, name);
        if (is_array)
            collect_array_values(value, values);
        else if (!is_object)
            append(values, value);
    }
}

void collect(py::handle node, py::list &keys, py::list &values, int depth) {
    if (depth > max_nesting_depth)
        too_deep();
    if (PyDict_Check(node.ptr())) {
        collect_object(node, keys, values, depth);
    } else if (PyList_Check(node.ptr())) {
        for_each_element(node, [&](const py::object &element) {
            if (PyList_Check(element.ptr()) || PyDict_Check(element.ptr()))
                collect(element, keys, values, depth + 1);
        });
    }
}

// Every maximal run of white space ("\s+" on text) becomes one space.
py::str fold_white_space(const py::str &text) {
    std::u32string in = to_u32(text);
    std::u32string out;
    out.reserve(in.size());
    bool changed = false;
    for (size_t i = 0; i < in.size();) {
        if (!Py_UNICODE_ISSPACE(in[i])) {
            out.push_back(in[i++]);
            continue;
        }
        size_t run = i;
        while (i < in.size() && Py_UNICODE_ISSPACE(in[i]))
            ++i;
        changed = changed || i - run > 1 || in[run] != U' ';
        out.push_back(U' ');
    }
    return changed ? from_u32(out) : text;
}

const py::object &json_loads() {
    return kept([] { return py::object(py::module_::import("json").attr("loads")); });
}

// One name or value as an item: its str() form with white space folded, then URL-decoded and,
// when it is Base64 (as it is or with its padding restored), decoded. A decoding that fails
// leaves the folded text, before URL decoding.
py::object decode_entry(py::handle entry, const py::object &log) {
    py::str v_orign = fold_white_space(py::str(entry));
    py::object text = v_orign;
    bool failed = false;
    auto failure = guarded([&] {
        py::object decoded = data_urldecode(v_orign, log);
        // Base64 as it is, or with "==" restored (only a length of 2 modulo 4 can take that).
        std::optional<py::object> b64;
        if (is_base64(decoded))
            b64 = decoded;
        else if (PyUnicode_GET_LENGTH(decoded.ptr()) % 4 == 2 && is_base64(decoded + py::str("==")))
            b64 = decoded + py::str("==");
        if (b64) {
            auto utf8 = b64_text(*b64); // bytes that are not UTF-8 fail the decoding
            failed = !utf8;
            if (utf8)
                decoded = *utf8;
        }
        text = decoded;
    });
    return failure || failed ? py::object(v_orign) : text;
}

// The distinct names followed by all values in collection order.
py::list work_list(const py::list &keys, const py::list &values) {
    py::dict distinct_names;
    for (py::handle key : keys)
        distinct_names[key] = py::none();
    py::list work;
    for (auto name : distinct_names)
        append(work, name.first);
    for (py::handle value : values)
        append(work, value);
    return work;
}

} // namespace

py::tuple get_keys_values(py::object dict_or_list, py::list keys_list, py::list values_list) {
    collect(dict_or_list, keys_list, values_list, 0);
    return py::make_tuple(keys_list, values_list);
}

void flatten_json_body(ZoneWork &w) {
    auto failure = guarded([&] {
        py::list jdata_list, jdata_list_k, jdata_list_v;
        bool kept = w.json_document && !w.json_document.is_none();
        get_keys_values(kept ? w.json_document : json_loads()(w.data), jdata_list_k, jdata_list_v);
        py::list work = work_list(jdata_list_k, jdata_list_v);
        w.is_b64_decoded = true;
        for (py::handle entry : work)
            append(jdata_list, decode_entry(entry, w.log));
        w.data_list = py::list(jdata_list);
    });
    if (failure)
        log_event(w.log, "error", "parsing", msg_processing_zone_json_format_failed, w.z, *failure);
}

void prepare_json_flatten() {
    json_loads();
}

} // namespace vexa
