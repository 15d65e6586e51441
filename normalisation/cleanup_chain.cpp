// The character clean-up of one item: escape notations become characters, Cyrillic is dropped,
// the text is transliterated to printable ASCII and its white space folded, so the models see one
// plain form of a value however the client encoded it.
#include "normalisation/item_decoding.hpp"

#include "core/kept_objects.hpp"
#include "core/text_view.hpp"
#include "normalisation/cleanup_kernels.hpp"

#include <string_view>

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

py::object printable_only(py::handle item) {
    std::u32string text = to_u32(item), kept_chars;
    kept_chars.reserve(text.size());
    for (char32_t c : text)
        if (is_printable(c))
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

// The library loads its tables per block of 256 code points on first use, recording the blocks
// it has none for; one character of each block makes it load them all, and the tables it then
// holds are copied. A block it has not recorded, or whose table is not a sequence of ASCII texts
// (or gaps), stays unread: texts that reach it are left to the library itself.
Transliteration load_transliteration() {
    std::u32string one_per_block;
    for (char32_t block = 0; block <= 0x10FF; ++block)
        if (block < 0xD8 || block > 0xDF)                 // surrogates: no table, and a warning
            one_per_block.push_back((block << 8) | 0xA1); // not ASCII, which needs no table
    tools().unidecode(from_u32(one_per_block));

    Transliteration table;
    py::dict cache = py::module_::import("unidecode").attr("Cache");
    for (std::uint32_t block = 0; block < Transliteration::block_count; ++block) {
        py::int_ key(block);
        if (!has_member(cache, key))
            continue;
        py::object found = cache[key];
        if (found.is_none()) {
            table.set_empty(block);
            continue;
        }
        if (!PyTuple_CheckExact(found.ptr()) && !PyList_CheckExact(found.ptr()))
            continue;
        std::vector<std::string> entries;
        bool ascii = true;
        for (py::handle entry : found) {
            if (entry.is_none()) {
                entries.emplace_back();
                continue;
            }
            ascii = is_plain_text(entry.ptr()) && TextView(entry.ptr()).is_ascii();
            if (!ascii)
                break;
            entries.emplace_back(TextView(entry.ptr()).ascii());
        }
        if (ascii)
            table.set_table(block, entries);
    }
    return table;
}

const Transliteration &transliteration() {
    return kept([] { return load_transliteration(); });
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

// The interpreter's own codecs through the C API, as str.encode and bytes.decode call them. An
// ordinary failure leaves the item as it was (the step's guard); anything else propagates.
// This guard and call_step's test the pending error in place rather than through silently (the
// same `except Exception: pass`): a failing step is everyday input on this road (a broken escape,
// an escaped character beyond Latin-1), and a C++ exception thrown and caught through the binding
// layer makes the whole chain of such an item two to three times slower.
void recode(py::object &v, const char *from, const char *to) {
    PyObject *bytes = PyUnicode_AsEncodedString(v.ptr(), from, nullptr);
    PyObject *text = bytes ? PyUnicode_FromEncodedObject(bytes, to, nullptr) : nullptr;
    Py_XDECREF(bytes);
    if (text) {
        v = py::reinterpret_steal<py::object>(text);
        return;
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception))
        throw py::error_already_set();
    PyErr_Clear();
}

// One call of a kept routine on the item under the step's guard.
// v = routine(input); a failure leaves v as it was.
void call_step(py::object &v, const py::object &routine, const py::object &input) {
    PyObject *result = PyObject_CallFunctionObjArgs(routine.ptr(), input.ptr(), nullptr);
    if (result) {
        v = py::reinterpret_steal<py::object>(result);
        return;
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception))
        throw py::error_already_set();
    PyErr_Clear();
}

void call_step(py::object &v, const py::object &routine) {
    call_step(v, routine, v);
}

// Transliteration of a plain text that is not ASCII: through the tables, or the library itself
// where they cannot answer.
void transliterate_text(py::object &v, const ChainTools &t) {
    TextView text(v.ptr());
    std::string out;
    out.reserve(text.size());
    if (transliteration().append(text, out))
        v = py::str(out);
    else
        call_step(v, t.unidecode);
}

// The steps up to the backslash folding, on the code points, only when the item holds what they
// act on.
void rewrite_escapes(py::object &v) {
    ItemMarks m = marks_of(TextView(v.ptr()));
    if (!m.percent && !m.plus && !m.cyrillic && !m.backslash)
        return;
    std::u32string text = to_u32(v);
    bool changed = false;
    if (m.percent)
        changed |= rewrite_percent_u(text);
    if (m.plus)
        changed |= rewrite_u_plus(text);
    if (m.cyrillic)
        changed |= remove_cyrillic(text);
    if (text.find(U'\\') != std::u32string::npos)
        changed |= fold_backslashes(text);
    if (changed)
        v = from_u32(text);
}

// The chain's steps in their order: where the general chain takes over an item.
enum class ChainStep {
    percent_u,             // %uXXXX -> \uXXXX
    u_plus,                // U+0000XXXX -> \uXXXX
    cyrillic,              // removed
    backslashes,           // runs folded, then escape letters protected: two steps, one guard
    escape_codec,          // unicode_escape
    latin1_repair,         // latin1 -> utf-8
    transliteration,       // to ASCII
    character_references,  // html.unescape
    transliteration_again, // what the references gave
    url_decoding,          // data_urldecode
    printable_filter,      // and the layout steps after it, which every item goes through
    done,
};

// The whole chain on a plain text, leaving out every step that cannot change the item. The steps
// that are the dependencies' own (escape codec, Latin-1 repair, transliteration, character
// references) still run theirs. Returns the step at which the general chain goes on when a step
// yields something other than a plain text, or ChainStep::done.
ChainStep cleanup_text(py::object &v, const ChainTools &t, py::handle z, py::handle boundary,
                       const py::object &log) {
    rewrite_escapes(v);
    // Without a backslash, escape decoding splits each character into its UTF-8 bytes and the
    // Latin-1 repair joins them again, or both fail: the item would come back as it was.
    if (TextView(v.ptr()).holds(U'\\')) {
        recode(v, "utf-8", "unicode_escape");
        if (!is_plain_text(v.ptr()))
            return ChainStep::latin1_repair;
        recode(v, "latin1", "utf-8");
        if (!is_plain_text(v.ptr()))
            return ChainStep::transliteration;
    }
    if (!TextView(v.ptr()).is_ascii()) { // ASCII comes back from transliteration as it is
        transliterate_text(v, t);
        if (!is_plain_text(v.ptr()))
            return ChainStep::character_references;
    }
    if (TextView(v.ptr()).holds(U'&')) {
        call_step(v, t.html_unescape, decimal_references_shortened(t, v));
        if (!is_plain_text(v.ptr()))
            return ChainStep::transliteration_again;
    }
    if (!TextView(v.ptr()).is_ascii()) {
        transliterate_text(v, t);
        if (!is_plain_text(v.ptr()))
            return ChainStep::url_decoding;
    }
    v = data_urldecode(v, log);
    if (!is_plain_text(v.ptr()))
        return ChainStep::printable_filter;
    bool multipart_body = py_equal(z, "body") && truthy(boundary);
    TextView text(v.ptr());
    std::string finished = printable_layout(text, multipart_body);
    bool unchanged = text.is_ascii() && text.ascii() == finished;
    if (!unchanged)
        v = py::str(finished);
    return ChainStep::done;
}

} // namespace

py::object cleanup_chain(py::object item, py::object z, py::object boundary, py::object log,
                         bool debug) {
    const ChainTools &t = tools();
    Chain c(std::move(item), log, debug);
    py::object &v = c.item_;
    ChainStep from =
        is_plain_text(v.ptr()) ? cleanup_text(v, t, z, boundary, log) : ChainStep::percent_u;
    if (from == ChainStep::done)
        return v;

    if (from <= ChainStep::percent_u)
        c.silent([&] { v = t.percent_u.attr("sub")(R"(\\\1)", v); });
    if (from <= ChainStep::u_plus)
        c.silent([&] { v = t.u_plus.attr("sub")(R"(\\u\1)", v); });
    if (from <= ChainStep::cyrillic)
        c.silent([&] { v = t.cyrillic.attr("sub")("", v); });
    if (from <= ChainStep::backslashes)
        c.silent([&] { // one guard for both: when protection fails, the folded runs stay
            v = t.backslashes.attr("sub")(R"(\\)", v);
            v = t.protect.attr("sub")(R"(\\\1)", v);
        });
    if (from <= ChainStep::escape_codec)
        c.silent([&] { v = v.attr("encode")("utf-8").attr("decode")("unicode_escape"); });
    if (from <= ChainStep::latin1_repair)
        c.silent([&] { v = v.attr("encode")("latin1").attr("decode")("utf-8"); });
    if (from <= ChainStep::transliteration)
        c.silent([&] { v = t.unidecode(v); });
    if (from <= ChainStep::character_references)
        c.silent([&] { v = t.html_unescape(decimal_references_shortened(t, v)); });
    if (from <= ChainStep::transliteration_again)
        c.silent([&] { v = t.unidecode(v); });
    if (from <= ChainStep::url_decoding)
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
// the HTML entity table, and the transliteration tables (see `transliteration`).
void prepare_cleanup_chain() {
    tools();
    py::module_ codecs = py::module_::import("codecs");
    for (const char *codec : {"unicode_escape", "latin_1", "utf-8"})
        codecs.attr("lookup")(codec);
    py::module_::import("html.entities");
    transliteration();
}

py::object transliterate(py::object text) {
    if (is_plain_text(text.ptr()) && TextView(text.ptr()).is_ascii())
        return text;
    if (is_plain_text(text.ptr()))
        transliterate_text(text, tools());
    else
        text = tools().unidecode(text);
    return text;
}

} // namespace vexa
