// A text that is rewritten in place, cell by cell, with ranks, hashes and searches by character
// class in logarithmic time. Each character keeps the cell it had in the text: a rewrite writes
// into cells and empties others, so the order of the cells stays the order of the text. Blocks of
// cells are summed in a tree (live characters, their hash, counts per class).
#pragma once

#include "normalisation/rolling_hash.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace vexa {

// A character belongs to up to eight classes, one bit each. A search goes by one class, or by
// any_cell for every live cell.
inline constexpr int cell_classes = 8;
inline constexpr int any_cell = cell_classes;

// The live characters of a stretch: their number, their hash, and the base and its inverse to
// the power of their number.
struct HashPrefix {
    std::uint32_t rank = 0;
    std::uint64_t hash = 0, pw = 1, inverse_pw = 1;
    void take(const HashPrefix &p) {
        hash = hash_add(hash, hash_mul(p.hash, pw));
        pw = hash_mul(pw, p.pw);
        inverse_pw = hash_mul(inverse_pw, p.inverse_pw);
        rank += p.rank;
    }
};

class CellTree {
  public:
    static constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();

    // One cell per character, with its class bits.
    CellTree(std::vector<std::uint32_t> chars, std::vector<std::uint8_t> classes);

    std::size_t size() const { return n_; }
    std::uint32_t total() const { return tree_[1].chars.rank; }
    bool live(std::size_t x) const { return ch_[x] != empty_cell; }
    std::uint32_t at(std::size_t x) const { return ch_[x]; }
    bool has(std::size_t x, int k) const { return live(x) && (cls_[x] >> k & 1); }

    void write(std::size_t x, std::uint32_t c, std::uint8_t classes);
    void clear(std::size_t x);
    // Brings the tree up to date with the cells written or emptied since the last call; ranks,
    // hashes and searches read the tree.
    void settle();

    // The number of live cells before cell x.
    std::uint32_t rank(std::size_t x) const;
    // The cell of the live character of rank r; size() when there is none.
    std::size_t cell_of_rank(std::uint32_t r) const;
    // The hash of the live characters of ranks [a, b), as if they began a text.
    std::uint64_t hash(std::uint32_t a, std::uint32_t b) const;
    // The first live cell at or after x whose class k is `want` (any live cell for any_cell);
    // size() when there is none.
    std::size_t next(std::size_t x, int k, bool want = true) const;
    // The last such cell before x; npos when there is none.
    std::size_t previous(std::size_t x, int k, bool want = true) const;

    // A new str of the live characters in order: a new reference, or null with the interpreter's
    // error set.
    PyObject *text() const;

  private:
    static constexpr std::uint32_t empty_cell = std::numeric_limits<std::uint32_t>::max();

    // A block or a subtree of blocks: its characters and their counts per class.
    struct Sum {
        HashPrefix chars;
        std::array<std::uint32_t, cell_classes> count{};
    };
    static Sum join(const Sum &a, const Sum &b);

    bool fits(std::size_t x, int k, bool want) const {
        return live(x) && (k == any_cell || bool(cls_[x] >> k & 1) == want);
    }
    std::uint32_t count(std::size_t node, int k, bool want) const;
    std::size_t first_block(std::size_t node, std::size_t lo, std::size_t width, std::size_t from,
                            int k, bool want) const;
    std::size_t last_block(std::size_t node, std::size_t lo, std::size_t width, std::size_t to,
                           int k, bool want) const;
    HashPrefix first(std::uint32_t r) const;
    HashPrefix block_start(std::size_t b, std::uint32_t count) const;
    Sum leaf(std::size_t b) const;
    void touch(std::size_t x);

    std::vector<std::uint32_t> ch_;
    std::vector<std::uint8_t> cls_;
    std::size_t n_, blocks_ = 0, leaves_ = 1;
    std::vector<Sum> tree_;
    std::vector<std::size_t> touched_;
};

// The powers of the hash base within a block (called at import, after draw_hash_base).
void prepare_cell_tree();

} // namespace vexa
