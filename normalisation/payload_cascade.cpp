#include "normalisation/payload_cascade.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <unordered_map>
#include <utility>

#include "core/kept_objects.hpp"

namespace vexa {

namespace {

// ---------------------------------------------------------------------------------------------
// Polynomial hashes modulo 2^61 - 1. A hash only proposes a place; a place is replaced only after
// its characters are compared one by one, so a collision can cost time but never change a result.

constexpr uint64_t modulus = (uint64_t(1) << 61) - 1;

uint64_t mul(uint64_t a, uint64_t b) {
    __uint128_t p = static_cast<__uint128_t>(a) * b;
    uint64_t r = static_cast<uint64_t>(p >> 61) + static_cast<uint64_t>(p & modulus);
    while (r >= modulus)
        r -= modulus;
    return r;
}
uint64_t add(uint64_t a, uint64_t b) {
    uint64_t r = a + b;
    return r >= modulus ? r - modulus : r;
}
uint64_t sub(uint64_t a, uint64_t b) { return a >= b ? a - b : a + modulus - b; }
// Drawn once per process, so no item can be built to collide on purpose; with its inverse, a
// hash taken in the middle of the item is brought back to that of a text that begins there.
uint64_t base = 0, base_inverse = 0;

// The code points of a text of the interpreter, read in place (the caller holds the text).
class Chars {
  public:
    explicit Chars(py::handle text) : text_(text.ptr()) {
        if (!PyUnicode_Check(text_) || PyUnicode_READY(text_) != 0)
            throw py::type_error("a text was expected");
        kind_ = PyUnicode_KIND(text_);
        data_ = PyUnicode_DATA(text_);
        n_ = static_cast<size_t>(PyUnicode_GET_LENGTH(text_));
    }
    size_t size() const { return n_; }
    uint32_t operator[](size_t i) const { return PyUnicode_READ(kind_, data_, i); }
    bool operator==(const Chars &other) const { return PyUnicode_Compare(text_, other.text_) == 0; }

  private:
    PyObject *text_;
    int kind_;
    const void *data_;
    size_t n_;
};

uint64_t hash_of(const Chars &chars, size_t from, size_t to) {
    uint64_t h = 0, pw = 1;
    for (size_t i = from; i < to; ++i, pw = mul(pw, base))
        h = add(h, mul(chars[i] + 1, pw));
    return h;
}

using Key = std::pair<uint64_t, uint32_t>; // hash and length of a text
struct KeyHash {
    size_t operator()(const Key &k) const { return k.first * 31 + k.second; }
};

// ---------------------------------------------------------------------------------------------
// Character classes, taken from the payload forms' own expressions so that they agree with them
// on every character.

enum Class : int { OPEN, CLOSE, COLON, COMMA, WS_PLUS, SPACE, PAYLOAD, EQUALS, LIVE };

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
    case '(': bits |= 1 << OPEN; break;
    case ')': bits |= 1 << CLOSE; break;
    case ':': bits |= 1 << COLON; break;
    case ',': bits |= 1 << COMMA; break;
    case '=': bits |= 1 << EQUALS; break;
    default: break;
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
// The item as it stands. Each character keeps the cell it had in the item: a replacement writes
// its text into the first cells of the place it replaces and empties the rest (a decoding is never
// longer than its wrapper), so the order of cells stays the order of the text. Blocks of cells
// are summed in a tree (live characters, their hash, counts per class) for ranks, hashes and
// searches by class in logarithmic time.

constexpr size_t npos = std::numeric_limits<size_t>::max();
constexpr uint32_t empty_cell = std::numeric_limits<uint32_t>::max();
constexpr size_t block = 64;
std::array<uint64_t, block + 1> powers{}, inverse_powers{}; // of the base, within a block

// The live characters of a stretch: their number, their hash, and the base and its inverse to
// the power of their number.
struct Prefix {
    uint32_t rank = 0;
    uint64_t hash = 0, pw = 1, inverse_pw = 1;
    void take(const Prefix &p) {
        hash = add(hash, mul(p.hash, pw));
        pw = mul(pw, p.pw);
        inverse_pw = mul(inverse_pw, p.inverse_pw);
        rank += p.rank;
    }
};

// A block or a subtree of blocks: its characters and their counts per class.
struct Sum {
    Prefix chars;
    std::array<uint32_t, LIVE> count{};
};

Sum join(const Sum &a, const Sum &b) {
    Sum s{a.chars, {}};
    s.chars.take(b.chars);
    for (int k = 0; k < LIVE; ++k)
        s.count[k] = a.count[k] + b.count[k];
    return s;
}

class Cells {
  public:
    Cells(const Chars &item, Classes &classes) : n_(item.size()) {
        ch_.resize(n_);
        cls_.resize(n_);
        for (size_t i = 0; i < n_; ++i) {
            ch_[i] = item[i];
            cls_[i] = classes.of(ch_[i]);
        }
        blocks_ = (n_ + block - 1) / block;
        leaves_ = 1;
        while (leaves_ < std::max<size_t>(blocks_, 1))
            leaves_ *= 2;
        tree_.assign(2 * leaves_, Sum{});
        for (size_t b = 0; b < blocks_; ++b)
            tree_[leaves_ + b] = leaf(b);
        for (size_t i = leaves_ - 1; i >= 1; --i)
            tree_[i] = join(tree_[2 * i], tree_[2 * i + 1]);
    }

    size_t size() const { return n_; }
    uint32_t total() const { return tree_[1].chars.rank; }
    bool live(size_t x) const { return ch_[x] != empty_cell; }
    uint32_t at(size_t x) const { return ch_[x]; }
    bool has(size_t x, int k) const { return live(x) && (cls_[x] >> k & 1); }

    void write(size_t x, uint32_t c, uint8_t classes) {
        ch_[x] = c;
        cls_[x] = classes;
        touch(x);
    }
    void clear(size_t x) {
        ch_[x] = empty_cell;
        touch(x);
    }
    // Brings the tree up to date with the cells written since the last call.
    void settle() {
        for (size_t b : touched_) {
            size_t i = leaves_ + b;
            tree_[i] = leaf(b);
            for (i /= 2; i >= 1; i /= 2)
                tree_[i] = join(tree_[2 * i], tree_[2 * i + 1]);
        }
        touched_.clear();
    }

    // The number of live cells before cell x.
    uint32_t rank(size_t x) const {
        if (x >= n_)
            return total();
        size_t b = x / block;
        uint32_t r = 0;
        size_t i = 1, lo = 0, width = leaves_;
        while (b > lo) { // the blocks before b
            width /= 2;
            if (b >= lo + width) {
                r += tree_[2 * i].chars.rank;
                lo += width;
                i = 2 * i + 1;
            } else {
                i = 2 * i;
            }
        }
        for (size_t c = b * block; c < x; ++c)
            r += live(c);
        return r;
    }

    // The cell of the live character of rank r; the end when there is none.
    size_t cell_of_rank(uint32_t r) const {
        if (r >= total())
            return n_;
        size_t i = 1;
        while (i < leaves_) {
            uint32_t left = tree_[2 * i].chars.rank;
            if (left <= r) {
                r -= left;
                i = 2 * i + 1;
            } else {
                i = 2 * i;
            }
        }
        for (size_t x = (i - leaves_) * block;; ++x)
            if (live(x) && r-- == 0)
                return x;
    }

    // The first r live characters.
    Prefix first(uint32_t r) const {
        if (r >= total())
            return tree_[1].chars;
        Prefix p;
        size_t i = 1;
        while (i < leaves_) {
            const Prefix &left = tree_[2 * i].chars;
            if (p.rank + left.rank <= r) {
                p.take(left);
                i = 2 * i + 1;
            } else {
                i = 2 * i;
            }
        }
        p.take(block_start(i - leaves_, r - p.rank));
        return p;
    }

    // The hash of the live characters of ranks [a, b), as if they began a text.
    uint64_t hash(uint32_t a, uint32_t b) const {
        Prefix pa = first(a), pb = first(b);
        return mul(sub(pb.hash, pa.hash), pa.inverse_pw);
    }

    // The first live cell at or after x whose class k is `want` (any live cell for LIVE); the
    // end when there is none.
    size_t next(size_t x, int k, bool want = true) const {
        if (x >= n_)
            return n_;
        size_t b = x / block;
        for (size_t i = x, end = std::min(n_, (b + 1) * block); i < end; ++i)
            if (fits(i, k, want))
                return i;
        size_t found = first_block(1, 0, leaves_, b + 1, k, want);
        if (found == npos)
            return n_;
        for (size_t i = found * block;; ++i)
            if (fits(i, k, want))
                return i;
    }
    // The last such cell before x; npos when there is none.
    size_t previous(size_t x, int k, bool want = true) const {
        if (x == 0)
            return npos;
        size_t b = (x - 1) / block;
        for (size_t i = x; i-- > b * block;)
            if (fits(i, k, want))
                return i;
        if (b == 0)
            return npos;
        size_t found = last_block(1, 0, leaves_, b, k, want);
        if (found == npos)
            return npos;
        for (size_t i = std::min(n_, (found + 1) * block); i-- > found * block;)
            if (fits(i, k, want))
                return i;
        return npos;
    }

    py::object text() const {
        uint32_t widest = 0;
        for (uint32_t c : ch_)
            if (c != empty_cell)
                widest = std::max(widest, c);
        auto out = py::reinterpret_steal<py::object>(PyUnicode_New(total(), widest));
        if (!out)
            throw py::error_already_set();
        int kind = PyUnicode_KIND(out.ptr());
        void *data = PyUnicode_DATA(out.ptr());
        Py_ssize_t at = 0;
        for (uint32_t c : ch_)
            if (c != empty_cell)
                PyUnicode_WRITE(kind, data, at++, c);
        return out;
    }

  private:
    bool fits(size_t x, int k, bool want) const {
        return live(x) && (k == LIVE || bool(cls_[x] >> k & 1) == want);
    }
    uint32_t count(size_t node, int k, bool want) const {
        const Sum &s = tree_[node];
        if (k == LIVE)
            return s.chars.rank;
        return want ? s.count[k] : s.chars.rank - s.count[k];
    }
    // The first block at or after `from` with a fitting cell, in the subtree `node` covering
    // blocks [lo, lo + width).
    size_t first_block(size_t node, size_t lo, size_t width, size_t from, int k, bool want) const {
        if (lo + width <= from || count(node, k, want) == 0)
            return npos;
        if (width == 1)
            return lo;
        size_t half = width / 2;
        size_t found = first_block(2 * node, lo, half, from, k, want);
        return found != npos ? found : first_block(2 * node + 1, lo + half, half, from, k, want);
    }
    // The last block before `to` with a fitting cell.
    size_t last_block(size_t node, size_t lo, size_t width, size_t to, int k, bool want) const {
        if (lo >= to || count(node, k, want) == 0)
            return npos;
        if (width == 1)
            return lo;
        size_t half = width / 2;
        size_t found = last_block(2 * node + 1, lo + half, half, to, k, want);
        return found != npos ? found : last_block(2 * node, lo, half, to, k, want);
    }
    // The first `count` live characters of block b.
    Prefix block_start(size_t b, uint32_t count) const {
        uint64_t h = 0;
        uint32_t j = 0;
        for (size_t x = b * block; j < count; ++x)
            if (live(x))
                h = add(h, mul(ch_[x] + 1, powers[j++]));
        return Prefix{j, h, powers[j], inverse_powers[j]};
    }
    Sum leaf(size_t b) const {
        Sum s;
        uint32_t live_cells = 0;
        for (size_t i = b * block, end = std::min(n_, (b + 1) * block); i < end; ++i)
            if (live(i)) {
                ++live_cells;
                for (int k = 0; k < LIVE; ++k)
                    s.count[k] += cls_[i] >> k & 1;
            }
        s.chars = block_start(b, live_cells);
        return s;
    }
    void touch(size_t x) {
        size_t b = x / block;
        if (touched_.empty() || touched_.back() != b)
            touched_.push_back(b);
    }

    std::vector<uint32_t> ch_;
    std::vector<uint8_t> cls_;
    size_t n_, blocks_ = 0, leaves_ = 1;
    std::vector<Sum> tree_;
    std::vector<size_t> touched_;
};

// ---------------------------------------------------------------------------------------------
// The wrapper texts and where each stands. Every text is the form's fixed word, a run of white
// space or "+", the anchor, and the rest. Around an anchor, the word and run are therefore the
// word's length of characters before the longest such run, and for a decoder call the rest runs
// to the first ")". For a data URI the rest is a head up to the "," and the white space after it,
// then a payload run and any number of "="; the texts that stand at an anchor are those with that
// head whose payload is a beginning of the payload run there, or all of it with no more "=" than
// follow it.

struct Text {
    Chars chars;
    uint64_t hash = 0;
    std::set<size_t> starts; // cells where it may stand, checked at its turn
};

struct Heads {
    std::vector<uint32_t> lengths;                                          // payloads without "="
    std::unordered_map<Key, size_t, KeyHash> plain;                          // payload -> text
    std::unordered_map<Key, std::vector<std::pair<uint32_t, size_t>>, KeyHash> padded; // -> "="s, text
};

// A place that a turn changed: its first written cell (or the cell after it when nothing was
// written) and the cell after its last written one.
struct Site {
    size_t first, after;
    bool written;
};

class Cascade {
  public:
    Cascade(const Chars &item, PayloadShape shape, Classes &classes)
        : classes_(classes), cells_(item, classes), shape_(shape),
          anchor_(shape == PayloadShape::data_uri ? COLON : OPEN),
          word_(shape == PayloadShape::data_uri ? 4 : 13) {}

    // Adds a text; false when it is not of the form described above.
    bool add(const Chars &chars, size_t *id) {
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
                auto at_length = std::lower_bound(h.lengths.begin(), h.lengths.end(), payload.second);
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

    void turn(size_t id, const Chars &decoded) {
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
            if (r + length > cells_.total() || cells_.hash(r, r + length) != t.hash || !stands(s, t))
                continue;
            chosen.push_back(s);
            free_from = cells_.cell_of_rank(r + length);
        }
        std::vector<Site> sites;
        for (size_t s : chosen) {
            size_t x = s, last = npos;
            for (size_t j = 0; j < length; ++j) {
                size_t following = cells_.next(x + 1, LIVE);
                if (j < decoded.size()) {
                    cells_.write(x, decoded[j], classes_.of(decoded[j]));
                    last = x;
                } else {
                    cells_.clear(x);
                }
                x = following;
            }
            cells_.settle();
            sites.push_back(last == npos ? Site{x, x, false} : Site{s, last + 1, true});
        }
        // A text that stands anywhere now and did not before holds a written character or the
        // join of the characters around an emptied place; its anchor is then the last one before
        // that place, one of the written characters, or the first one after.
        for (const Site &site : sites) {
            uint32_t from = cells_.rank(site.first);
            size_t before = cells_.previous(site.first, anchor_);
            if (before != npos)
                at_anchor(before, from);
            if (site.written)
                for (size_t x = site.first; x < site.after; x = cells_.next(x + 1, LIVE))
                    if (cells_.has(x, anchor_))
                        at_anchor(x, from);
            size_t after = cells_.next(site.after, anchor_);
            if (after < cells_.size())
                at_anchor(after, from);
        }
    }

    py::object text() const { return cells_.text(); }

  private:
    bool stands(size_t s, const Text &t) const {
        size_t x = s;
        for (size_t i = 0; i < t.chars.size(); ++i) {
            if (x >= cells_.size() || cells_.at(x) != t.chars[i])
                return false;
            x = cells_.next(x + 1, LIVE);
        }
        return true;
    }

    void note(size_t id, uint32_t start_rank) { texts_[id].starts.insert(cells_.cell_of_rank(start_rank)); }

    // Notes every text standing at anchor q whose end lies past rank `past`.
    void at_anchor(size_t q, uint32_t past) {
        size_t last_word = cells_.previous(q, WS_PLUS, false);
        if (last_word == npos)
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
    Cells cells_;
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
    Cascade cascade(Chars(item), shape, classes);
    std::vector<size_t> ids(texts.size());
    std::vector<Chars> replacements;
    for (size_t i = 0; i < texts.size(); ++i) {
        Chars text(texts[i]);
        replacements.emplace_back(decoded[i]);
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
    std::random_device seed;
    std::uniform_int_distribution<uint64_t> draw(uint64_t(1) << 40, modulus - 2);
    base = draw(seed);
    base_inverse = 1;
    for (uint64_t a = base, e = modulus - 2; e; e >>= 1, a = mul(a, a))
        if (e & 1)
            base_inverse = mul(base_inverse, a);
    powers[0] = inverse_powers[0] = 1;
    for (size_t j = 1; j <= block; ++j) {
        powers[j] = mul(powers[j - 1], base);
        inverse_powers[j] = mul(inverse_powers[j - 1], base_inverse);
    }
}

} // namespace vexa
