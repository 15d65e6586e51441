#include "normalisation/payload_cascade.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/kept_objects.hpp"
#include "normalisation/cell_tree.hpp"

namespace vexa {

namespace {

// A text of the call, read in place (the caller holds it).
TextView chars_of(py::handle text) {
    if (!PyUnicode_Check(text.ptr()) || PyUnicode_READY(text.ptr()) != 0)
        raise_error(PyExc_TypeError, py::str("a text was expected"));
    return TextView(text.ptr());
}

using Key = std::pair<uint64_t, uint32_t>; // hash and length of a text
struct KeyHash {
    size_t operator()(const Key &k) const { return k.first * 31 + k.second; }
};

// ---------------------------------------------------------------------------------------------
// Character classes, taken from the payload forms' own expressions so that they agree with them
// on every character.

enum Class : int { OPEN, CLOSE, COLON, COMMA, WS_PLUS, SPACE, PAYLOAD, EQUALS };
static_assert(EQUALS < cell_classes);

const py::object &ws_plus() {
    return kept([] { return re_compile(R"re([\s+])re", true); });
}
const py::object &space() {
    return kept([] { return re_compile(R"re(\s)re", true); });
}
const py::object &payload_char() {
    return kept([] { return re_compile(R"re([\w\+\-\/])re", true); });
}

uint8_t class_by_expressions(Py_UCS4 c) {
    uint8_t bits = 0;
    switch (c) {
    case '(':
        bits |= 1 << OPEN;
        break;
    case ')':
        bits |= 1 << CLOSE;
        break;
    case ':':
        bits |= 1 << COLON;
        break;
    case ',':
        bits |= 1 << COMMA;
        break;
    case '=':
        bits |= 1 << EQUALS;
        break;
    default:
        break;
    }
    auto one = py::reinterpret_steal<py::object>(PyUnicode_FromOrdinal(static_cast<int>(c)));
    if (!one)
        throw py::error_already_set();
    if (!ws_plus().attr("fullmatch")(one).is_none())
        bits |= 1 << WS_PLUS;
    if (!space().attr("fullmatch")(one).is_none())
        bits |= 1 << SPACE;
    if (!payload_char().attr("fullmatch")(one).is_none())
        bits |= 1 << PAYLOAD;
    return bits;
}

std::array<uint8_t, 128> ascii_classes{};

class Classes {
  public:
    uint8_t of(uint32_t c) {
        if (c < 128)
            return ascii_classes[c];
        auto known = other_.find(c);
        if (known != other_.end())
            return known->second;
        return other_[c] = class_by_expressions(c);
    }

  private:
    std::unordered_map<uint32_t, uint8_t> other_;
};

// ---------------------------------------------------------------------------------------------
// The wrapper texts and where each stands. Every text is the form's fixed word, a run of white
// space or "+", the anchor, and the rest. Around an anchor, the word and run are therefore the
// word's length of characters before the longest such run, and for a decoder call the rest runs
// to the first ")". For a data URI the rest is a head up to the "," and the white space after it,
// then a payload run and any number of "="; the texts that stand at an anchor are those with that
// head whose payload is a beginning of the payload run there, or all of it with no more "=" than
// follow it.

// The fixed word of a form, as its expressions spell it (a letter may stand in another case, but
// each matches one character).
constexpr std::string_view word_of(PayloadShape shape) {
    return shape == PayloadShape::data_uri ? "data" : "base64_decode";
}

struct Text {
    TextView chars;
    uint64_t hash = 0;
    std::set<size_t> starts; // cells where it may stand, checked at its turn
};

struct Heads {
    std::vector<uint32_t> lengths;                  // payloads without "="
    std::unordered_map<Key, size_t, KeyHash> plain; // payload -> text
    // payload -> the number of "=" after it, and the text
    std::unordered_map<Key, std::vector<std::pair<uint32_t, size_t>>, KeyHash> padded;
};

// A place that a turn changed: its first written cell (or the cell after it when nothing was
// written) and the cell after its last written one.
struct Site {
    size_t first, after;
    bool written;
};

CellTree cells_of(const TextView &item, Classes &classes) {
    std::vector<uint32_t> chars(item.size());
    std::vector<uint8_t> bits(item.size());
    for (size_t i = 0; i < item.size(); ++i) {
        chars[i] = item[i];
        bits[i] = classes.of(chars[i]);
    }
    return CellTree(std::move(chars), std::move(bits));
}

class Cascade {
  public:
    Cascade(const TextView &item, PayloadShape shape, Classes &classes)
        : classes_(classes), cells_(cells_of(item, classes)), shape_(shape),
          anchor_(shape == PayloadShape::data_uri ? COLON : OPEN), word_(word_of(shape).size()) {}

    // Adds a text; false when it is not of the form described above.
    bool add(const TextView &chars, size_t *id) {
        size_t n = chars.size(), at = 0, anchors = 0;
        for (size_t i = 0; i < n; ++i)
            if (classes_.of(chars[i]) >> anchor_ & 1) {
                at = i;
                ++anchors;
            }
        if (anchors != 1)
            return false;
        size_t run = at;
        while (run > 0 && (classes_.of(chars[run - 1]) >> WS_PLUS & 1))
            --run;
        if (run != word_)
            return false;
        uint64_t hash = hash_of(chars, 0, n);
        Key whole{hash, static_cast<uint32_t>(n)};
        auto known = ids_.find(whole);
        if (known != ids_.end() && texts_[known->second].chars == chars) {
            *id = known->second;
            return true;
        }
        *id = texts_.size();
        if (shape_ == PayloadShape::decoder_call) {
            size_t closing = 0;
            for (size_t i = 0; i < n; ++i)
                closing += chars[i] == ')';
            if (chars[n - 1] != ')' || closing != 1)
                return false;
        } else {
            size_t comma = at;
            while (comma < n && chars[comma] != ',')
                ++comma;
            if (comma == n)
                return false;
            size_t head = comma + 1;
            while (head < n && (classes_.of(chars[head]) >> SPACE & 1))
                ++head;
            size_t pay = head;
            while (pay < n && (classes_.of(chars[pay]) >> PAYLOAD & 1))
                ++pay;
            size_t padding = pay;
            while (padding < n && chars[padding] == '=')
                ++padding;
            if (pay == head || padding != n)
                return false;
            Heads &h = heads_[{hash_of(chars, 0, head), static_cast<uint32_t>(head)}];
            Key payload{hash_of(chars, head, pay), static_cast<uint32_t>(pay - head)};
            if (pay == n) {
                h.plain[payload] = *id;
                auto at_length =
                    std::lower_bound(h.lengths.begin(), h.lengths.end(), payload.second);
                if (at_length == h.lengths.end() || *at_length != payload.second)
                    h.lengths.insert(at_length, payload.second);
            } else {
                h.padded[payload].emplace_back(static_cast<uint32_t>(n - pay), *id);
            }
        }
        ids_[whole] = *id;
        texts_.push_back(Text{chars, hash, {}});
        return true;
    }

    void find_all() {
        for (size_t q = cells_.next(0, anchor_); q < cells_.size(); q = cells_.next(q + 1, anchor_))
            at_anchor(q, 0);
    }

    void turn(size_t id, const TextView &decoded) {
        Text &t = texts_[id];
        std::set<size_t> starts;
        starts.swap(t.starts);
        uint32_t length = static_cast<uint32_t>(t.chars.size());
        // Where the text stands now, left to right without overlap, as the item's own replace
        // finds it; all are found before any is replaced.
        std::vector<size_t> chosen;
        size_t free_from = 0;
        for (size_t s : starts) {
            if (s < free_from || !cells_.live(s))
                continue;
            uint32_t r = cells_.rank(s);
            if (r + length > cells_.total() || cells_.hash(r, r + length) != t.hash ||
                !stands(s, t))
                continue;
            chosen.push_back(s);
            free_from = cells_.cell_of_rank(r + length);
        }
        std::vector<Site> sites;
        for (size_t s : chosen) {
            size_t x = s, last = CellTree::npos;
            for (size_t j = 0; j < length; ++j) {
                size_t following = cells_.next(x + 1, any_cell);
                if (j < decoded.size()) {
                    cells_.write(x, decoded[j], classes_.of(decoded[j]));
                    last = x;
                } else {
                    cells_.clear(x);
                }
                x = following;
            }
            cells_.settle();
            sites.push_back(last == CellTree::npos ? Site{x, x, false} : Site{s, last + 1, true});
        }
        // A text that stands anywhere now and did not before holds a written character or the
        // join of the characters around an emptied place; its anchor is then the last one before
        // that place, one of the written characters, or the first one after.
        for (const Site &site : sites) {
            uint32_t from = cells_.rank(site.first);
            size_t before = cells_.previous(site.first, anchor_);
            if (before != CellTree::npos)
                at_anchor(before, from);
            if (site.written)
                for (size_t x = site.first; x < site.after; x = cells_.next(x + 1, any_cell))
                    if (cells_.has(x, anchor_))
                        at_anchor(x, from);
            size_t after = cells_.next(site.after, anchor_);
            if (after < cells_.size())
                at_anchor(after, from);
        }
    }

    py::object text() const { return checked(cells_.text()); }

  private:
    bool stands(size_t s, const Text &t) const {
        size_t x = s;
        for (size_t i = 0; i < t.chars.size(); ++i) {
            if (x >= cells_.size() || cells_.at(x) != t.chars[i])
                return false;
            x = cells_.next(x + 1, any_cell);
        }
        return true;
    }

    void note(size_t id, uint32_t start_rank) {
        texts_[id].starts.insert(cells_.cell_of_rank(start_rank));
    }

    // Notes every text standing at anchor q whose end lies past rank `past`.
    void at_anchor(size_t q, uint32_t past) {
        size_t last_word = cells_.previous(q, WS_PLUS, false);
        if (last_word == CellTree::npos)
            return;
        uint32_t word_end = cells_.rank(last_word) + 1;
        if (word_end < word_)
            return;
        uint32_t start = word_end - static_cast<uint32_t>(word_);
        if (shape_ == PayloadShape::decoder_call) {
            size_t close = cells_.next(q + 1, CLOSE);
            if (close == cells_.size())
                return;
            uint32_t end = cells_.rank(close) + 1;
            auto found = ids_.find({cells_.hash(start, end), end - start});
            if (found != ids_.end() && end > past)
                note(found->second, start);
            return;
        }
        size_t comma = cells_.next(q + 1, COMMA);
        if (comma == cells_.size())
            return;
        uint32_t head = cells_.rank(cells_.next(comma + 1, SPACE, false));
        auto heads = heads_.find({cells_.hash(start, head), head - start});
        if (heads == heads_.end())
            return;
        const Heads &h = heads->second;
        uint32_t run = cells_.rank(cells_.next(cells_.cell_of_rank(head), PAYLOAD, false)) - head;
        if (run == 0)
            return;
        uint32_t least = past >= head ? past - head + 1 : 1;
        for (auto l = std::lower_bound(h.lengths.begin(), h.lengths.end(), least);
             l != h.lengths.end() && *l <= run; ++l) {
            auto found = h.plain.find({cells_.hash(head, head + *l), *l});
            if (found != h.plain.end())
                note(found->second, start);
        }
        if (h.padded.empty())
            return;
        auto found = h.padded.find({cells_.hash(head, head + run), run});
        if (found == h.padded.end())
            return;
        size_t run_end = cells_.cell_of_rank(head + run);
        uint32_t equals = cells_.rank(cells_.next(run_end, EQUALS, false)) - (head + run);
        for (auto [count, id] : found->second)
            if (count <= equals && head + run + count > past)
                note(id, start);
    }

    Classes &classes_;
    CellTree cells_;
    PayloadShape shape_;
    int anchor_;
    size_t word_;
    std::vector<Text> texts_;
    std::unordered_map<Key, size_t, KeyHash> ids_;
    std::map<Key, Heads> heads_;
};

} // namespace

py::object replaced_in_order(py::handle item, const std::vector<py::object> &texts,
                             const std::vector<py::object> &decoded, PayloadShape shape) {
    Classes classes;
    Cascade cascade(chars_of(item), shape, classes);
    std::vector<size_t> ids(texts.size());
    std::vector<TextView> replacements;
    for (size_t i = 0; i < texts.size(); ++i) {
        TextView text = chars_of(texts[i]);
        replacements.push_back(chars_of(decoded[i]));
        if (replacements.back().size() > text.size() || !cascade.add(text, &ids[i]))
            return py::none();
    }
    cascade.find_all();
    for (size_t i = 0; i < texts.size(); ++i)
        cascade.turn(ids[i], replacements[i]);
    return cascade.text();
}

void prepare_payload_cascade() {
    for (uint32_t c = 0; c < 128; ++c)
        ascii_classes[c] = class_by_expressions(c);
    draw_hash_base();
    prepare_cell_tree();
}

} // namespace vexa
