// The character clean-up of one item: escape notations become characters, Cyrillic is dropped,
// the text is transliterated to printable ASCII and its white space folded, so the models see one
// plain form of a value however the client encoded it.
#include "normalisation/item_decoding.hpp"

#include "core/kept_objects.hpp"

namespace vexa {

namespace {

constexpr const char *msg_line_feeds =
    "An error occurred while replacing \"\n\" or \"\r\n\" in request data: {}, {}";
constexpr const char *msg_space_runs =
    "An error occurred while removing many spaces in request data: {}, {}";
constexpr const char *msg_blank_item =
    "An error occurred while removing empty line in request data: {}, {}";
constexpr const char *msg_trimming =
    "An error occurred while removing whitespace in request data: {}, {}";

struct ChainTools {
    py::object percent_u;     // %uXXXX -> \uXXXX (the letter keeps its case)
    py::object u_plus;        // U+0000XXXX -> \uXXXX
    py::object cyrillic;      // removed before escapes are decoded
    py::object backslashes;   // runs of backslashes -> one
    py::object protect;       // \n, \t, \d ... stay two characters through escape decoding
    py::object blank_item;    // white space only, or a lone dash -> empty
    py::object decimal_zeros; // leading zeros of a decimal character reference
    py::object decimal_huge;  // a decimal character reference of eight or more digits
    py::object unidecode;
    py::object html_unescape;
};

const ChainTools &tools() {
    return kept([] {
        return ChainTools{
            re_compile(R"(%(u[\dabcdef]{4}))", true),
            re_compile(R"(u\+0000([\dabcdef]{4}))", true),
            re_compile(R"([\u0400-\u04FF])"),
            re_compile(R"(\\+)"),
            re_compile(R"((\\[AbBdDfnrsStvWzZ]))"),
            re_compile(R"(^(\s*|-)$)", true),
            re_compile(R"(&#0+(?=[0-9]))"),
            re_compile(R"(&#[1-9][0-9]{7,})"),
            py::module_::import("unidecode").attr("unidecode"),
            py::module_::import("html").attr("unescape"),
        };
    });
}

// Tab, LF, VT, FF, CR and U+0020..U+007E.
bool is_printable(Py_UCS4 c) {
    return (c >= 0x20 && c <= 0x7E) || (c >= 0x09 && c <= 0x0D);
}

py::object printable_only(py::handle item) {
    std::u32string text = to_u32(item), kept_chars;
    kept_chars.reserve(text.size());
    for (char32_t c : text)
        if (is_printable(static_cast<Py_UCS4>(c)))
            kept_chars.push_back(c);
    return from_u32(kept_chars);
}

// A decimal character reference stands for the character of its number, or U+FFFD above 10FFFF.
// The interpreter refuses to convert a number of more than 4300 digits (leading zeros count), so
// html.unescape would fail on the whole item. Its value is what counts: leading zeros go, and a
// number of eight or more digits, above 10FFFF whatever they are, becomes one just above it. Every
// "&#" followed by digits is a reference that html.unescape replaces, so the rewritten text never
// survives it.
py::object decimal_references_shortened(const ChainTools &t, py::object item) {
    if (!has_member(item, "&#"))
        return item;
    item = t.decimal_zeros.attr("sub")("&#", item);
    return t.decimal_huge.attr("sub")("&#1114112", item);
}

class Chain {
  public:
    Chain(py::object item, py::object log, bool debug)
        : item_(std::move(item)), log_(std::move(log)), debug_(debug) {}

    // A step that fails leaves the item as it was and says nothing.
    template <class Step> void silent(Step step) {
        silently([&] { step(); });
    }

    // A step that fails leaves the item as it was; with debug on, the failure is logged with the
    // item as it was before the step.
    template <class Step> void logged(const char *message, Step step) {
        py::object before = item_;
        auto failure = guarded([&] { step(); });
        if (failure && debug_)
            log_event(log_, "error", "parsing", message, before, *failure);
    }

    py::object item_;
    py::object log_;
    bool debug_;
};

} // namespace

py::object cleanup_chain(py::object item, py::object z, py::object boundary, py::object log,
                         bool debug) {
    const ChainTools &t = tools();
    Chain c(std::move(item), log, debug);
    py::object &v = c.item_;

    c.silent([&] { v = t.percent_u.attr("sub")(R"(\\\1)", v); });
    c.silent([&] { v = t.u_plus.attr("sub")(R"(\\u\1)", v); });
    c.silent([&] { v = t.cyrillic.attr("sub")("", v); });
    c.silent([&] { // one guard for both: when protection fails, the folded runs stay
        v = t.backslashes.attr("sub")(R"(\\)", v);
        v = t.protect.attr("sub")(R"(\\\1)", v);
    });
    c.silent([&] { v = v.attr("encode")("utf-8").attr("decode")("unicode_escape"); });
    c.silent([&] { v = v.attr("encode")("latin1").attr("decode")("utf-8"); });
    c.silent([&] { v = t.unidecode(v); });
    c.silent([&] { v = t.html_unescape(decimal_references_shortened(t, v)); });
    c.silent([&] { v = t.unidecode(v); });
    v = data_urldecode(v, log); // unguarded: it returns its input whenever it fails
    c.silent([&] { v = printable_only(v); });

    // A multipart body keeps its line breaks and runs of white space.
    bool multipart_body = py_equal(z, "body") && truthy(boundary);
    if (!multipart_body) {
        c.logged(msg_line_feeds, [&] { v = v.attr("replace")("\n", " "); });
        c.logged(msg_space_runs, [&] { v = space_runs().attr("sub")(" ", v); });
    }
    c.logged(msg_blank_item, [&] { v = t.blank_item.attr("sub")("", v); });
    c.logged(msg_trimming, [&] { v = v.attr("strip")(); });
    return v;
}

// A forked analysis child must never import what a thread of its parent may be importing at the
// moment of the fork: the child would wait for ever on that module's import lock. So everything
// that the chain imports on first use is imported here, at module load: the codecs found by name,
// the HTML entity table, and the transliteration tables, which the library loads per block of
// 256 code points (also recording the blocks it has no table for).
void prepare_cleanup_chain() {
    tools();
    py::module_ codecs = py::module_::import("codecs");
    for (const char *codec : {"unicode_escape", "latin_1", "utf-8"})
        codecs.attr("lookup")(codec);
    py::module_::import("html.entities");
    std::u32string one_per_block;
    for (char32_t block = 0; block <= 0x10FF; ++block)
        if (block < 0xD8 || block > 0xDF) // surrogates: no table, and a warning
            one_per_block.push_back((block << 8) | 0xA1); // not ASCII, which needs no table
    tools().unidecode(from_u32(one_per_block));
}

} // namespace vexa
