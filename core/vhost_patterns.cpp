#include "core/vhost_patterns.hpp"

namespace vexa {

namespace {

constexpr const char *msg_normalizing_vhost_failed =
    "An error occurred while normalizing vhost {}: {}";
constexpr const char *msg_idna_normalization_virtual_host_failed =
    "An error occurred while IDNA normalization for virtual host {}: {}";
constexpr const char *msg_processing_openapi_vhosts_list_failed =
    "An error occurred while processing OpenAPI vhosts list: {}";

py::object idna_text(py::handle name) {
    return name.attr("encode")("idna").attr("decode")("utf-8");
}

} // namespace

bool pattern_fits(py::handle pattern, py::handle vhost) {
    if (py_equal(pattern, vhost))
        return true;
    if (starts_with(pattern, "."))
        return has_member(vhost, pattern) || py_equal(slice_from(pattern, 1), vhost);
    if (starts_with(pattern, "*."))
        return has_member(vhost, slice_from(pattern, 1));
    return false;
}

py::object vhost_normalization(py::object vhost, py::object log) {
    py::object key = vhost;
    auto failure = guarded([&] {
        if (py_equal(vhost, "*"))
            key = py::str("all");
        else if (starts_with(vhost, "."))
            key = slice_from(vhost, 1);
        else if (starts_with(vhost, "*."))
            key = py::str("sub_") + slice_from(vhost, 2);
    });
    if (failure) {
        log_event(log, "error", "parsing", msg_normalizing_vhost_failed, vhost, *failure);
        return vhost;
    }
    return key;
}

py::object idna_vhost_list_normalization(py::object vhost, py::object log) {
    py::object out = vhost;
    std::optional<py::str> codec_failure;
    auto failure = guarded([&] {
        bool dotted = starts_with(vhost, ".");
        codec_failure = guarded([&] {
            // A leading dot marks a domain pattern, not an empty label: only the rest is encoded.
            out = dotted ? py::str(".") + idna_text(slice_from(vhost, 1)) : idna_text(vhost);
        });
    });
    if (codec_failure) {
        log_event(log, "error", "parsing", msg_idna_normalization_virtual_host_failed, vhost,
                  *codec_failure);
        return vhost;
    }
    if (failure) {
        log_event(log, "error", "parsing", msg_normalizing_vhost_failed, vhost, *failure);
        return vhost;
    }
    return out;
}

py::object vhosts_list_processing(py::object vhosts_list, py::object log) {
    // After a failed step the caller gets the list as the last completed step left it.
    py::object current = vhosts_list;
    auto failure = guarded([&] {
        py::list present;
        for (py::handle entry : py::iter(vhosts_list))
            if (truthy(entry))
                present.append(entry);
        current = present;

        py::list stripped;
        for (py::handle entry : present)
            stripped.append(entry.attr("strip")());
        current = stripped;

        py::object sorted = py::module_::import("builtins").attr("sorted");
        current = sorted(stripped);
        // sorted() is stable with reverse=True: equal lengths keep the text order.
        current = sorted(current, "key"_a = py::module_::import("builtins").attr("len"),
                         "reverse"_a = true);

        py::list exact, dotted, wildcard, any_host;
        for (py::handle entry : current) {
            if (starts_with(entry, "."))
                dotted.append(
                    idna_vhost_list_normalization(py::reinterpret_borrow<py::object>(entry), log));
            else if (starts_with(entry, "*."))
                wildcard.append(
                    idna_vhost_list_normalization(py::reinterpret_borrow<py::object>(entry), log));
            else if (py_equal(entry, "*"))
                any_host.append(entry);
            else
                exact.append(
                    idna_vhost_list_normalization(py::reinterpret_borrow<py::object>(entry), log));
        }
        current = exact + dotted + wildcard + any_host;
    });
    if (failure)
        log_event(log, "error", "openapi", msg_processing_openapi_vhosts_list_failed, *failure);
    return current;
}

// The IDNA codec and the punycode codec that it calls are found by name on first use, which
// imports them; done at module load, no thread or forked child ever imports them.
void prepare_vhost_patterns() {
    py::module_ codecs = py::module_::import("codecs");
    for (const char *codec : {"idna", "punycode"})
        codecs.attr("lookup")(codec);
}

} // namespace vexa
