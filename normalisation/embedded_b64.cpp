#include "normalisation/embedded_b64.hpp"

#include <vector>

#include "core/kept_objects.hpp"
#include "core/text_view.hpp"
#include "normalisation/item_decoding.hpp"
#include "normalisation/payload_cascade.hpp"

namespace vexa {

namespace {

// A kind of payload: a cheap gate, the expression that collects the whole wrappers, and the one
// that reduces a wrapper to its payload (group 1).
struct PayloadForm {
    PayloadShape shape;
    const py::object &gate;
    const py::object &collect;
    const py::object &extract;
};

PayloadForm data_uri() {
    return {
        PayloadShape::data_uri,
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
        PayloadShape::decoder_call,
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

// Up to this many wrappers of a kind, the item is not indexed: the rule done literally is cheap.
constexpr size_t few_wrappers = 16;

// The rule: for each wrapper in turn, every occurrence of its text in the item as it stands is
// replaced by its decoded payload. Done literally that is a pass over the item per wrapper.
py::object replaced_in_turn(py::object item, const std::vector<py::object> &texts,
                            const std::vector<py::object> &decoded) {
    for (size_t i = 0; i < texts.size(); ++i)
        item = item.attr("replace")(texts[i], decoded[i]);
    return item;
}

// Every occurrence of each collected wrapper is replaced by its payload's Base64 decoding, or by
// the bare payload when that is not decodable.
py::object replace_payloads(py::object item, const PayloadForm &form, const ZoneWork &w) {
    if (form.gate.attr("search")(item).is_none())
        return item;
    std::vector<py::object> texts;
    for (py::handle match : form.collect.attr("finditer")(item))
        texts.push_back(match.attr("group")(0));
    if (texts.empty())
        return item;
    // Each wrapper's payload is decoded in turn, repeats included, as the rule does it.
    std::vector<py::object> decoded;
    for (const py::object &text : texts)
        decoded.push_back(zone_b64decode_text(form.extract.attr("sub")("\\1", text), w.z, w.log));
    if (texts.size() <= few_wrappers)
        return replaced_in_turn(item, texts, decoded);
    py::object result = replaced_in_order(item, texts, decoded, form.shape);
    return result.is_none() ? replaced_in_turn(item, texts, decoded) : result;
}

bool lacks(const py::object &item, Py_UCS4 c) {
    return is_plain_text(item.ptr()) && !TextView(item.ptr()).holds(c);
}

} // namespace

py::object decode_embedded_payloads(py::object item, const ZoneWork &w, bool search_payloads) {
    item = data_urldecode(item, w.log);
    item = data_urldecode(item, w.log);
    if (!search_payloads)
        return item;
    // A data URI needs a ":" and a decoder call a "(": a plain text without the one cannot hold
    // the other kind of payload.
    if (lacks(item, U':') && lacks(item, U'('))
        return item;
    item = replace_payloads(item, data_uri(), w);
    return replace_payloads(item, decoder_call(), w);
}

py::object embedded_payloads(py::object item, py::object z, py::object log) {
    ZoneWork w;
    w.z = std::move(z);
    w.log = std::move(log);
    return decode_embedded_payloads(std::move(item), w, true);
}

void prepare_embedded_payloads() {
    prepare_payload_cascade();
    data_uri();
    decoder_call();
}

} // namespace vexa
