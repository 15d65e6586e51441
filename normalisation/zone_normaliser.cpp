#include "normalisation/zone_normaliser.hpp"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "core/intake.hpp"
#include "core/kept_objects.hpp"
#include "normalisation/embedded_b64.hpp"
#include "normalisation/item_decoding.hpp"
#include "normalisation/json_flatten.hpp"
#include "normalisation/kv_split.hpp"
#include "normalisation/zone_work.hpp"

namespace vexa {

namespace {

constexpr const char *msg_normalization_failed =
    "An error occurred while normalization request data in {}: {}, {}";

// The module's zone lists are read on every call, so the service and its tests see the live lists.
bool zone_in(const char *list_name, py::handle z) {
    return has_member(core_attr(list_name), z);
}

// url_normalize and two rounds of URL decoding, under one guard: a failing step leaves the path
// as the steps before it made it.
const py::object &url_normalize() {
    return kept(
        [] { return py::object(py::module_::import("url_normalize").attr("url_normalize")); });
}

void normalise_path(ZoneWork &w) {
    auto failure = guarded([&] {
        w.data = url_normalize()(w.data);
        w.data = data_urldecode(w.data, w.log);
        w.data = data_urldecode(w.data, w.log);
    });
    if (failure && w.debug)
        log_event(w.log, "error", "parsing", msg_normalization_failed, w.z, w.data, *failure);
}

// Path segments that are Base64 are decoded in place; empty segments (doubled or trailing
// slashes) keep their place.
void decode_path_segments(ZoneWork &w) {
    py::str slash("/");
    py::object segments = zone_b64decode(w.data.attr("split")(slash), w.z, w.log);
    py::object uri_str = slash.attr("join")(segments);
    if (ends_with(w.data, slash) && !ends_with(uri_str, slash))
        uri_str = uri_str + slash;
    w.data_list = py::list();
    w.data_list.append(uri_str);
    w.is_b64_decoded = true;
}

void uri_stage(ZoneWork &w) {
    normalise_path(w);
    if (w.in_b64_zone)
        decode_path_segments(w);
}

// The shape test reads the body; when it is the module's own, the document it read is kept for
// the flattening, so the body is read once.
bool json_body_gate(ZoneWork &w) {
    if (!py_equal(w.z, "body") || !w.in_b64_zone)
        return false;
    JsonDocumentKept kept;
    bool accepted = truthy(core_attr("is_json")(w.data));
    if (accepted)
        w.json_document = kept.take(w.data);
    return accepted;
}

bool key_value_gate(const ZoneWork &w) {
    return w.in_kv_zone && w.in_b64_zone && !w.is_b64_decoded;
}

// Embedded payloads, then the character clean-up; only non-empty results are kept.
py::list finish_items(const ZoneWork &w, const py::object &boundary) {
    py::list res_data_list;
    for (py::handle entry : py::list(w.data_list)) {
        py::object item =
            decode_embedded_payloads(py::reinterpret_borrow<py::object>(entry), w, w.in_b64_zone);
        item = cleanup_chain(item, w.z, boundary, w.log, w.debug);
        if (truthy(item))
            res_data_list.append(item);
    }
    return res_data_list;
}

// Distinct non-empty items in ascending order of their lower-case forms, joined by CR LF.
py::str assemble(const py::list &res_data_list) {
    struct Keyed {
        std::u32string lower;
        py::object item;
    };
    std::vector<Keyed> keyed;
    std::unordered_set<std::u32string> seen;
    for (py::handle handle : res_data_list) {
        auto entry = py::reinterpret_borrow<py::object>(handle);
        if (!truthy(entry) || !seen.insert(to_u32(entry)).second)
            continue;
        keyed.push_back({to_u32(entry.attr("lower")()), entry});
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const Keyed &a, const Keyed &b) { return a.lower < b.lower; });
    py::list sorted;
    for (const Keyed &k : keyed)
        sorted.append(k.item);
    return py::str("\r\n").attr("join")(sorted);
}

} // namespace

py::str req_data_normalization(py::object z, py::object data, py::object boundary, py::object log,
                               py::object debug) {
    ZoneWork w;
    w.z = py_equal(z, "url") ? py::object(py::str("uri")) : z;
    w.data = data;
    w.log = log;
    w.debug = truthy(debug);
    w.in_b64_zone = zone_in("b64_zone", w.z);
    w.in_kv_zone = zone_in("kv_zone", w.z);

    if (py_equal(w.z, "uri"))
        uri_stage(w);
    if (json_body_gate(w))
        flatten_json_body(w);
    if (key_value_gate(w))
        split_key_values(w);
    if (py::len(w.data_list) == 0)
        w.data_list.append(w.data);
    return assemble(finish_items(w, boundary));
}

void prepare_zone_normaliser() {
    url_normalize();
}

void warm_zone_normaliser() {
    silently([] { url_normalize()(py::str("/warm/up?utm_source=warm&page=1")); });
}

} // namespace vexa
