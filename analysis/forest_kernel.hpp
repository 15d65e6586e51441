// Class prediction of a fitted random forest of decision trees over sparse rows, computed the way
// the model library computes it: the features cast to single precision, each row sent down every
// tree (a feature absent from the row reads 0), the leaves' class probabilities summed tree by
// tree in the forest's order, divided by the number of trees, and the first largest sum taken.
// Anything the library would not handle the same way (a value that is not finite after the cast,
// an index out of range, a node whose children do not follow it) makes the kernel decline: the
// caller then asks the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace vexa {

// An array read in place: element i is at data + i * stride (stride in bytes).
template <class T> struct Strided {
    const char *data = nullptr;
    std::ptrdiff_t stride = sizeof(T);
    T operator[](std::int64_t i) const {
        T v;
        std::memcpy(&v, data + i * stride, sizeof(T));
        return v;
    }
};

// A fitted tree as the library holds it: node i is a leaf when left[i] == -1; otherwise a row
// goes to left[i] when its feature[i] is at most threshold[i], else to right[i]. The class
// probabilities of node i are the first classes of the values at value + i * value_stride.
struct FittedTree {
    std::int64_t node_count = 0;
    Strided<std::int64_t> left, right, feature;
    Strided<double> threshold;
    const double *value = nullptr;
    std::int64_t value_stride = 0; // in values
};

// The same tree, copied compactly for the descent, with the class probabilities of each node.
struct Tree {
    struct Node {
        std::int32_t left, right, feature;
        double threshold;
    };
    std::vector<Node> nodes;
    std::vector<double> proba; // n_classes per node
};

// The tree, or nullopt for one the kernel does not trust: every node's children must follow it
// (so every descent ends) and its feature must be one of the input's cols columns.
std::optional<Tree> read_tree(const FittedTree &fitted, std::int64_t n_classes, std::int64_t cols);

// Compressed sparse rows: row r holds the pairs (indices[k], data[k]) for k in
// [indptr[r], indptr[r + 1]). The values are single precision (data32), where a feature given
// twice in a row reads as its last value, or double precision (data64), whose rows must give
// their features in increasing order, each once.
struct SparseRows {
    std::int64_t rows = 0, cols = 0;
    const std::int32_t *indptr = nullptr; // rows + 1 entries
    const std::int32_t *indices = nullptr;
    const float *data32 = nullptr;
    const double *data64 = nullptr;
    std::int64_t stored = 0; // entries of indices and data
};

// The index of the predicted class for each row (into the forest's class list), or an empty
// vector when the kernel declines. Every tree was read with the same n_classes and x.cols.
std::vector<std::int64_t> forest_class_indices(const std::vector<Tree> &trees,
                                               std::int64_t n_classes, const SparseRows &x);

// numpy's argmax of one row: the first largest value, or the first NaN if there is one.
std::int64_t first_largest(const double *values, std::int64_t n);

} // namespace vexa
