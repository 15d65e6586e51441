/*
 * Keeps an editable text as cells that can be emptied without moving the others, and answers rank,
 * hash and class searches over the live ones. Cells are grouped in blocks of 64, and a binary tree
 * over the blocks sums live counts, class counts and hashes. Queries use the tree for whole blocks
 * and read cells directly inside one block. Edits change the cells at once but the tree only in
 * settle(), which must therefore run between edits and queries. prepare_cell_tree() must have run
 * before a tree is built.
 */
#include "normalisation/cell_tree.hpp"

#include <algorithm>

namespace vexa {

namespace {

constexpr std::size_t block = 64;
// One entry more than a block has cells: a full block's prefix needs the 64th power as well.
std::array<std::uint64_t, block + 1> powers{}, inverse_powers{}; // of the base, within a block

} // namespace

CellTree::CellTree(std::vector<std::uint32_t> chars, std::vector<std::uint8_t> classes)
    : ch_(std::move(chars)), cls_(std::move(classes)), n_(ch_.size()) {
    // Rounds up: 130 cells make (130 + 63) / 64 = 3 blocks.
    blocks_ = (n_ + block - 1) / block;
    while (leaves_ < std::max<std::size_t>(blocks_, 1))
        leaves_ *= 2;
    // Node 1 is the root, node i has children 2i and 2i + 1, and block b sits at leaves_ + b.
    // Leaves past the last block keep an empty sum, so searches skip them.
    tree_.assign(2 * leaves_, Sum{});
    for (std::size_t b = 0; b < blocks_; ++b)
        tree_[leaves_ + b] = leaf(b);
    for (std::size_t i = leaves_ - 1; i >= 1; --i)
        tree_[i] = join(tree_[2 * i], tree_[2 * i + 1]);
}

void CellTree::write(std::size_t x, std::uint32_t c, std::uint8_t classes) {
    ch_[x] = c;
    cls_[x] = classes;
    touch(x);
}

// The class byte stays behind; leaf() ignores it because it counts classes of live cells only.
void CellTree::clear(std::size_t x) {
    ch_[x] = empty_cell;
    touch(x);
}

// With two touched siblings, the first pass joins the parent with a stale leaf; the second pass
// corrects it. The last touched block below a node always leaves that node right.
void CellTree::settle() {
    for (std::size_t b : touched_) {
        std::size_t i = leaves_ + b;
        tree_[i] = leaf(b);
        for (i /= 2; i >= 1; i /= 2)
            tree_[i] = join(tree_[2 * i], tree_[2 * i + 1]);
    }
    touched_.clear();
}

// Counts the live cells before x. With 4 leaves and x = 130, block 2 is reached by adding node 2
// (blocks 0 and 1), then cells 128 and 129 are counted one by one.
std::uint32_t CellTree::rank(std::size_t x) const {
    if (x >= n_)
        return total();
    std::size_t b = x / block;
    std::uint32_t r = 0;
    std::size_t i = 1, lo = 0, width = leaves_;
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
    for (std::size_t c = b * block; c < x; ++c)
        r += live(c);
    return r;
}

// The inverse of rank, counting from 0: for r = 70 and 50 live cells on the left, the search goes
// right with r = 20.
std::size_t CellTree::cell_of_rank(std::uint32_t r) const {
    if (r >= total())
        return n_;
    std::size_t i = 1;
    while (i < leaves_) {
        std::uint32_t left = tree_[2 * i].chars.rank;
        if (left <= r) {
            r -= left;
            i = 2 * i + 1;
        } else {
            i = 2 * i;
        }
    }
    // Needs no end test: r is below the live count of this block.
    for (std::size_t x = (i - leaves_) * block;; ++x)
        if (live(x) && r-- == 0)
            return x;
}

// Takes ranks, not cells, with a <= b. Multiplying by the inverse power removes the shift by a, so
// equal texts hash alike wherever they stand: "ab" within "xab" gives the same value as "ab"
// alone.
std::uint64_t CellTree::hash(std::uint32_t a, std::uint32_t b) const {
    HashPrefix pa = first(a), pb = first(b);
    return hash_mul(hash_sub(pb.hash, pa.hash), pa.inverse_pw);
}

// Looks from x itself onwards and gives n_ when nothing fits. The rest of x's block is scanned
// first, because the tree cannot tell which side of x a block's fitting cells are on.
std::size_t CellTree::next(std::size_t x, int k, bool want) const {
    if (x >= n_)
        return n_;
    std::size_t b = x / block;
    for (std::size_t i = x, end = std::min(n_, (b + 1) * block); i < end; ++i)
        if (fits(i, k, want))
            return i;
    std::size_t found = first_block(1, 0, leaves_, b + 1, k, want);
    if (found == npos)
        return n_;
    for (std::size_t i = found * block;; ++i)
        if (fits(i, k, want))
            return i;
}

// Looks strictly before x, which may be n_ to start from the end; npos means nothing fits.
std::size_t CellTree::previous(std::size_t x, int k, bool want) const {
    if (x == 0)
        return npos;
    std::size_t b = (x - 1) / block;
    for (std::size_t i = x; i-- > b * block;)
        if (fits(i, k, want))
            return i;
    if (b == 0)
        return npos;
    std::size_t found = last_block(1, 0, leaves_, b, k, want);
    if (found == npos)
        return npos;
    for (std::size_t i = std::min(n_, (found + 1) * block); i-- > found * block;)
        if (fits(i, k, want))
            return i;
    return npos;
}

// Returns a new reference, or null with the interpreter's error set. The str is sized from the
// tree but filled from the cells, so an unsettled edit would make the two disagree.
PyObject *CellTree::text() const {
    std::uint32_t widest = 0;
    for (std::uint32_t c : ch_)
        if (c != empty_cell)
            widest = std::max(widest, c);
    PyObject *out = PyUnicode_New(total(), widest);
    if (!out)
        return nullptr;
    TextWriter writer(out);
    std::size_t at = 0;
    for (std::uint32_t c : ch_)
        if (c != empty_cell)
            writer.put(at++, c);
    return out;
}

// Order matters: b's characters follow a's in the hash.
CellTree::Sum CellTree::join(const Sum &a, const Sum &b) {
    Sum s{a.chars, {}};
    s.chars.take(b.chars);
    for (int k = 0; k < cell_classes; ++k)
        s.count[k] = a.count[k] + b.count[k];
    return s;
}

std::uint32_t CellTree::count(std::size_t node, int k, bool want) const {
    const Sum &s = tree_[node];
    if (k == any_cell)
        return s.chars.rank;
    // Without `want`, the live cells lacking the class are counted; empty cells fit neither way.
    return want ? s.count[k] : s.chars.rank - s.count[k];
}

// The first block at or after `from` with a fitting cell, in the subtree `node` covering blocks
// [lo, lo + width).
std::size_t CellTree::first_block(std::size_t node, std::size_t lo, std::size_t width,
                                  std::size_t from, int k, bool want) const {
    // A node straddling `from` may owe its count to earlier blocks alone, so the left half can
    // fail and the right half is then tried.
    if (lo + width <= from || count(node, k, want) == 0)
        return npos;
    if (width == 1)
        return lo;
    std::size_t half = width / 2;
    std::size_t found = first_block(2 * node, lo, half, from, k, want);
    return found != npos ? found : first_block(2 * node + 1, lo + half, half, from, k, want);
}

// The last block before `to` with a fitting cell.
std::size_t CellTree::last_block(std::size_t node, std::size_t lo, std::size_t width,
                                 std::size_t to, int k, bool want) const {
    if (lo >= to || count(node, k, want) == 0)
        return npos;
    if (width == 1)
        return lo;
    std::size_t half = width / 2;
    std::size_t found = last_block(2 * node + 1, lo + half, half, to, k, want);
    return found != npos ? found : last_block(2 * node, lo, half, to, k, want);
}

// The first r live characters.
HashPrefix CellTree::first(std::uint32_t r) const {
    // Clamps r; a larger one would send block_start past the cells in search of more characters.
    if (r >= total())
        return tree_[1].chars;
    HashPrefix p;
    std::size_t i = 1;
    while (i < leaves_) {
        const HashPrefix &left = tree_[2 * i].chars;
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

// The first `count` live characters of block b.
HashPrefix CellTree::block_start(std::size_t b, std::uint32_t count) const {
    // `count` must not exceed the block's live cells, as only j ends the loop. Powers restart at 1
    // in each block: characters 97 and 98 give 98 + 99 * base. The + 1 makes a zero character
    // count too.
    std::uint64_t h = 0;
    std::uint32_t j = 0;
    for (std::size_t x = b * block; j < count; ++x)
        if (live(x))
            h = hash_add(h, hash_mul(ch_[x] + 1, powers[j++]));
    return HashPrefix{j, h, powers[j], inverse_powers[j]};
}

CellTree::Sum CellTree::leaf(std::size_t b) const {
    Sum s;
    std::uint32_t live_cells = 0;
    for (std::size_t i = b * block, end = std::min(n_, (b + 1) * block); i < end; ++i)
        if (live(i)) {
            ++live_cells;
            for (int k = 0; k < cell_classes; ++k)
                s.count[k] += cls_[i] >> k & 1;
        }
    s.chars = block_start(b, live_cells);
    return s;
}

void CellTree::touch(std::size_t x) {
    std::size_t b = x / block;
    // Merges only consecutive edits of one block; a later repeat just costs settle() a second
    // pass.
    if (touched_.empty() || touched_.back() != b)
        touched_.push_back(b);
}

void prepare_cell_tree() {
    powers[0] = inverse_powers[0] = 1;
    for (std::size_t j = 1; j <= block; ++j) {
        powers[j] = hash_mul(powers[j - 1], hash_base.base);
        inverse_powers[j] = hash_mul(inverse_powers[j - 1], hash_base.inverse);
    }
}

} // namespace vexa
