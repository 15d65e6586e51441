#include "normalisation/embedded_b64.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "core/kept_objects.hpp"
#include "normalisation/item_decoding.hpp"

namespace vexa {

namespace {

// A kind of payload: a cheap gate, the expression that collects the whole wrappers, and the one
// that reduces a wrapper to its payload (group 1). Data URIs have two more (see
// `replaced_at_once`): `tail` finds a wrapper ending in a word "data", `reach` the longest
// beginning of a wrapper from a gate.
struct PayloadForm {
    const py::object &gate;
    const py::object &collect;
    const py::object &extract;
    const py::object *tail = nullptr;
    const py::object *reach = nullptr;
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
        &kept([] { return re_compile(R"re(data[\s+]*\Z)re", true); }),
        &kept([] {
            return re_compile(R"re(data[\s+]*:(?:[\s+]*t(?:[\s+]*e(?:[\s+]*x(?:[\s+]*t(?:[\s+]*/(?:[\s+]*h(?:[\s+]*)re"
                              R"re(t(?:[\s+]*m(?:[\s+]*l(?:[\s+]*;(?:[\s+]*b(?:a(?:s(?:e(?:6(?:4(?:[\s+]*,(?:\s*[\w)re"
                              R"re(+\-/]*)?)?)?)?)?)?)?)?)?)?)?)?)?)?)?)?)?)?)re",
                              true);
        }),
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

// One collected wrapper: where it stands in the item and its text.
struct Wrapper {
    Py_ssize_t start, end;
    py::object text;
};

bool starts_with_text(py::handle text, py::handle prefix) {
    Py_ssize_t found = PyUnicode_Tailmatch(text.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (found < 0)
        throw py::error_already_set();
    return found == 1;
}

Py_ssize_t common_prefix_length(py::handle a, py::handle b) {
    Py_ssize_t n = std::min(PyUnicode_GET_LENGTH(a.ptr()), PyUnicode_GET_LENGTH(b.ptr()));
    int ka = PyUnicode_KIND(a.ptr()), kb = PyUnicode_KIND(b.ptr());
    const void *da = PyUnicode_DATA(a.ptr()), *db = PyUnicode_DATA(b.ptr());
    Py_ssize_t i = 0;
    while (i < n && PyUnicode_READ(ka, da, i) == PyUnicode_READ(kb, db, i))
        ++i;
    return i;
}

// The distinct wrapper texts of an item in text order, and for each the prefix relations among
// them: a wrapper text may begin with another one (a data URI whose payload runs on).
class WrapperTexts {
  public:
    WrapperTexts(const std::vector<Wrapper> &found) {
        py::dict first_turn;
        for (size_t i = 0; i < found.size(); ++i)
            if (!first_turn.contains(found[i].text))
                first_turn[found[i].text] = i;
        sorted_ = py::list(first_turn.attr("keys")());
        sorted_.attr("sort")();
        size_t n = py::len(sorted_);
        turn_.resize(n);
        earliest_.resize(n);
        shortest_.resize(n);
        // Walking the texts in order with a stack of those that begin the current one gives each
        // text all the others that it begins with.
        std::vector<size_t> stack;
        for (size_t i = 0; i < n; ++i) {
            py::object text = sorted_[i];
            index_[text] = i;
            turn_[i] = first_turn[text].cast<size_t>();
            while (!stack.empty() && !starts_with_text(text, sorted_[stack.back()]))
                stack.pop_back();
            earliest_[i] = i;
            shortest_[i] = PyUnicode_GET_LENGTH(text.ptr());
            if (!stack.empty()) {
                size_t up = stack.back();
                if (turn_[earliest_[up]] < turn_[i])
                    earliest_[i] = earliest_[up];
                shortest_[i] = shortest_[up];
            }
            stack.push_back(i);
        }
    }

    // Of the wrapper texts that `text` (one of them) begins with, itself included, the one whose
    // turn comes first: the replacement that reaches this place first.
    py::object first_replaced(py::handle text) const {
        return sorted_[earliest_[index_of(text)]];
    }
    size_t turn_of(py::handle text) const { return turn_[index_of(text)]; }

    // Whether any wrapper text is a beginning of `text`.
    bool begins(py::handle text) const {
        Py_ssize_t below = py::module_::import("bisect")
                               .attr("bisect_right")(sorted_, text)
                               .cast<Py_ssize_t>() -
                           1;
        if (below < 0)
            return false;
        py::object nearest = sorted_[below];
        return shortest_[below] <= common_prefix_length(nearest, text);
    }

  private:
    size_t index_of(py::handle text) const { return index_[text].cast<size_t>(); }

    py::list sorted_;
    py::dict index_;
    std::vector<size_t> turn_, earliest_;
    std::vector<Py_ssize_t> shortest_;
};

// The rule: for each wrapper in turn, every occurrence of its text in the item as it stands is
// replaced by its decoded payload. Done literally that costs the item's length per wrapper.
py::object replaced_in_turn(py::object item, const std::vector<Wrapper> &found,
                            const std::vector<py::object> &decoded) {
    for (size_t i = 0; i < found.size(); ++i)
        item = item.attr("replace")(found[i].text, decoded[i]);
    return item;
}

// The same result in one pass, or None when the item may be one where it differs. Each wrapper
// is replaced at its place by the decoding that reaches it first. That equals the turn-by-turn
// rule unless a replacement makes a wrapper text that was not there: the first such text would
// stand, whole, in the one-pass result as well, so the result is checked to hold none. Data URIs
// can also overlap without sharing a start: a new one may begin in the payload of a wrapper not
// yet replaced (when it ends in "data") or run from the text before a wrapper into its "data";
// items where either could happen take the rule as written.
py::object replaced_at_once(py::handle item, const std::vector<Wrapper> &found,
                            const std::vector<py::object> &decoded, const PayloadForm &form) {
    WrapperTexts texts(found);
    py::list pieces;
    std::vector<Py_ssize_t> placed; // where each wrapper's replacement begins in the result
    Py_ssize_t done = 0, length = 0;
    auto append = [&](py::object piece) {
        length += PyUnicode_GET_LENGTH(piece.ptr());
        pieces.append(piece);
    };
    for (const Wrapper &w : found) {
        if (form.tail && !form.tail->attr("search")(w.text).is_none())
            return py::none();
        append(item[py::slice(done, w.start, 1)]);
        placed.push_back(length);
        py::object first = texts.first_replaced(w.text);
        append(decoded[texts.turn_of(first)]);
        append(w.text[py::slice(PyUnicode_GET_LENGTH(first.ptr()),
                                PyUnicode_GET_LENGTH(w.text.ptr()), 1)]);
        done = w.end;
    }
    append(item[py::slice(done, PyUnicode_GET_LENGTH(item.ptr()), 1)]);
    py::object result = py::str("").attr("join")(pieces);
    std::vector<Py_ssize_t> gates;
    for (py::handle gate : form.gate.attr("finditer")(result)) {
        gates.push_back(gate.attr("start")().cast<Py_ssize_t>());
        py::object whole = form.collect.attr("match")(result, gates.back());
        if (!whole.is_none() && texts.begins(whole.attr("group")(0)))
            return py::none();
    }
    if (form.reach) {
        // A wrapper running into the next one's "data" would start at the last gate before it.
        std::unordered_map<Py_ssize_t, Py_ssize_t> reached;
        for (Py_ssize_t at : placed) {
            auto after = std::lower_bound(gates.begin(), gates.end(), at);
            if (after == gates.begin())
                continue;
            Py_ssize_t gate = *(after - 1);
            auto known = reached.find(gate);
            if (known == reached.end())
                known = reached.emplace(gate, form.reach->attr("match")(result, gate)
                                                  .attr("end")()
                                                  .cast<Py_ssize_t>())
                            .first;
            if (known->second >= at)
                return py::none();
        }
    }
    return result;
}

// Every occurrence of each collected wrapper is replaced by its payload's Base64 decoding, or by
// the bare payload when that is not decodable.
py::object replace_payloads(py::object item, const PayloadForm &form, const ZoneWork &w) {
    if (form.gate.attr("search")(item).is_none())
        return item;
    std::vector<Wrapper> found;
    for (py::handle match : form.collect.attr("finditer")(item))
        found.push_back({match.attr("start")().cast<Py_ssize_t>(),
                         match.attr("end")().cast<Py_ssize_t>(), match.attr("group")(0)});
    if (found.empty())
        return item;
    // Each wrapper's payload is decoded in turn, repeats included, as the rule does it.
    std::vector<py::object> decoded;
    for (const Wrapper &wrapper : found)
        decoded.push_back(
            zone_b64decode_text(form.extract.attr("sub")("\\1", wrapper.text), w.z, w.log));
    py::object result = replaced_at_once(item, found, decoded, form);
    return result.is_none() ? replaced_in_turn(item, found, decoded) : result;
}

bool lacks(const py::object &item, Py_UCS4 c) {
    PyObject *text = item.ptr();
    return PyUnicode_CheckExact(text) && PyUnicode_READY(text) == 0 &&
           PyUnicode_FindChar(text, c, 0, PyUnicode_GET_LENGTH(text), 1) == -1;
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

void prepare_embedded_payloads() {
    data_uri();
    decoder_call();
}

} // namespace vexa
