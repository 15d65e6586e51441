#include "normalisation/embedded_b64.hpp"

#include "core/kept_objects.hpp"
#include "normalisation/item_decoding.hpp"

namespace vexa {

namespace {

// A kind of payload: a cheap gate, the expression that collects the whole wrappers, and the one
// that reduces a wrapper to its payload (group 1).
struct PayloadForm {
    const py::object &gate;
    const py::object &collect;
    const py::object &extract;
};

PayloadForm data_uri() {
    return {
        kept([] { return re_compile(R"re(data[\s+]*:)re", true); }),
        kept([] {
            return re_compile(
                R"re(data[\s\+]*:[\s\+]*t[\s\+]*e[\s\+]*x[\s\+]*t[\s\+]*\/[\s\+]*h[\s\+]*t[\s\+]*m)re"
                R"re([\s\+]*l[\s\+]*;[\s\+]*base64[\s\+]*,[\s]*[\w\+\-\/]+=*)re",
                true);
        }),
        kept([] { return re_compile(R"re(data[\s+]*:.*base64[\s+]*,\s*([\w+\-/]+=*))re", true); }),
    };
}

// The call expression is "base64_decode[\s\+]*\([\s\+]*[\"\'][\w\+\-\/]+=*[\s\+]*[\"\']\)".
// Its payload and the white space after it may both hold "+", so a quote that never comes would
// make the matcher try every split of a long "+" run: quadratic time on a crafted item. The
// split it finds first (payload and padding as long as they go) is the only one that can be
// followed by a quote, so the run is taken once, inside a look-ahead that the matcher does not
// re-enter; the whole matches are the same.
PayloadForm decoder_call() {
    return {
        kept([] { return re_compile(R"re(base64_decode[\s+]*\()re", true); }),
        kept([] {
            return re_compile(R"re(base64_decode[\s\+]*\([\s\+]*[\"\'])re"
                              R"re((?=([\w\+\-\/]+=*[\s\+]*))\1[\"\']\))re",
                              true);
        }),
        kept([] {
            return re_compile(R"re(base64_decode[\s+]*\([\s+]*[\"\']([\w+\-/]+=*)[\s+]*[\"\']\))re",
                              true);
        }),
    };
}

// Every occurrence of each collected wrapper is replaced by its payload's Base64 decoding, or by
// the bare payload when that is not decodable.
py::object replace_payloads(py::object item, const PayloadForm &form, const ZoneWork &w) {
    if (form.gate.attr("search")(item).is_none())
        return item;
    py::list matches;
    for (py::handle found : form.collect.attr("finditer")(item))
        matches.append(found.attr("group")(0));
    for (py::handle match : matches) {
        py::object payload = form.extract.attr("sub")("\\1", match);
        py::object decoded = zone_b64decode_text(payload, w.z, w.log);
        item = item.attr("replace")(match, decoded);
    }
    return item;
}

} // namespace

py::object decode_embedded_payloads(py::object item, const ZoneWork &w, bool search_payloads) {
    item = data_urldecode(item, w.log);
    item = data_urldecode(item, w.log);
    if (!search_payloads)
        return item;
    item = replace_payloads(item, data_uri(), w);
    return replace_payloads(item, decoder_call(), w);
}

void prepare_embedded_payloads() {
    data_uri();
    decoder_call();
}

} // namespace vexa
