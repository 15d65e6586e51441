/*
 * Translates zone names by plain text substitution and, separately, packs chosen zone values into
 * one printable record. The record keeps the names given in znlst as its keys; the substitution
 * table is not applied to it.
 */
#include "normalisation/zone_names.hpp"

#include "core/failure_text.hpp"

#include <array>
#include <utility>

namespace vexa {

namespace {

// Applied in this order; no internal name occurs inside another one or inside a WAF name.
constexpr std::array<std::pair<const char *, const char *>, 7> repl = {{
    {"uri", "URL"},
    {"args", "ARGS"},
    {"body", "BODY"},
    {"ua", "User-Agent"},
    {"cookie", "Cookie"},
    {"referer", "Referer"},
    {"other_headers", "HEADERS"},
}};

constexpr const char *msg_mz_origin_failed =
    "An error occurred while generating mz_origin for request {}: {}";

} // namespace

py::object zone_replace(py::object z) {
    // Each pass works on the result of the one before: "uri|args" becomes "URL|args", then
    // "URL|ARGS".
    for (const auto &[internal, waf] : repl)
        z = z.attr("replace")(internal, waf);
    return z;
}

py::object mz_origin_gen(py::object data, py::object znlst, py::object request_id, py::object log) {
    py::object mz_origin;
    auto failure = guarded([&] {
        auto b64encode = py::module_::import("base64").attr("b64encode");
        py::dict mz_origin_dict;
        for (py::handle zn : znlst) {
            // A zone missing from data, or text that UTF-8 cannot encode, ends the whole loop, so
            // no partial record is returned.
            py::object raw = data[zn].attr("encode")();
            mz_origin_dict[zn] = b64encode(raw).attr("decode")();
        }
        mz_origin = py::str(mz_origin_dict);
    });
    if (failure) {
        log_event(log, "error", "parsing", msg_mz_origin_failed, quoted(request_id), *failure);
        return py::bool_(false);
    }
    return mz_origin;
}

} // namespace vexa
