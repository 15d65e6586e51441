#include "analysis/forest_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vexa {

namespace {

// The row's features in single precision, as the library casts them before any comparison;
// empty when a value is not finite after the cast (the library refuses such input).
std::vector<float> single_precision(const SparseRows &x) {
    std::vector<float> values(static_cast<std::size_t>(x.stored));
    for (std::int64_t k = 0; k < x.stored; ++k) {
        float v = x.data32 ? x.data32[k] : static_cast<float>(x.data64[k]);
        if (!std::isfinite(v))
            return {};
        values[static_cast<std::size_t>(k)] = v;
    }
    return values;
}

bool well_formed(const SparseRows &x) {
    if (x.rows < 1 || x.cols < 1 || (x.data32 == nullptr) == (x.data64 == nullptr) ||
        x.indptr[0] != 0)
        return false;
    for (std::int64_t r = 0; r < x.rows; ++r)
        if (x.indptr[r + 1] < x.indptr[r])
            return false;
    if (x.indptr[x.rows] > x.stored)
        return false;
    for (std::int64_t k = 0; k < x.indptr[x.rows]; ++k)
        if (x.indices[k] < 0 || x.indices[k] >= x.cols)
            return false;
    // The library casts double-precision rows on a copy whose repeated features it first sums
    // (sorted, in single precision): rows that are not strictly increasing are left to it.
    if (x.data64)
        for (std::int64_t r = 0; r < x.rows; ++r)
            for (std::int64_t k = x.indptr[r] + 1; k < x.indptr[r + 1]; ++k)
                if (x.indices[k] <= x.indices[k - 1])
                    return false;
    return true;
}

std::int32_t leaf_of(const Tree &t, const std::vector<float> &row) {
    const Tree::Node *nodes = t.nodes.data();
    std::int32_t i = 0;
    while (nodes[i].left != -1) {
        const Tree::Node &n = nodes[i];
        // The comparison in double precision, of the single-precision feature.
        i = static_cast<double>(row[static_cast<std::size_t>(n.feature)]) <= n.threshold ? n.left
                                                                                         : n.right;
    }
    return i;
}

} // namespace

std::optional<Tree> read_tree(const FittedTree &fitted, std::int64_t n_classes, std::int64_t cols) {
    const std::int64_t count = fitted.node_count;
    if (count < 1 || count > std::numeric_limits<std::int32_t>::max() || n_classes < 1 ||
        fitted.value_stride < n_classes)
        return std::nullopt;
    Tree t;
    t.nodes.resize(static_cast<std::size_t>(count));
    t.proba.resize(static_cast<std::size_t>(count * n_classes));
    for (std::int64_t i = 0; i < count; ++i) {
        Tree::Node &n = t.nodes[static_cast<std::size_t>(i)];
        std::int64_t left = fitted.left[i];
        n = {-1, -1, 0, fitted.threshold[i]};
        if (left != -1) {
            std::int64_t right = fitted.right[i];
            std::int64_t feature = fitted.feature[i];
            if (left <= i || left >= count || right <= i || right >= count || feature < 0 ||
                feature >= cols)
                return std::nullopt;
            n.left = static_cast<std::int32_t>(left);
            n.right = static_cast<std::int32_t>(right);
            n.feature = static_cast<std::int32_t>(feature);
        }
        std::copy_n(fitted.value + i * fitted.value_stride, n_classes,
                    t.proba.begin() + i * n_classes);
    }
    return t;
}

std::int64_t first_largest(const double *values, std::int64_t n) {
    std::int64_t best = 0;
    double largest = values[0];
    if (std::isnan(largest))
        return 0;
    for (std::int64_t c = 1; c < n; ++c)
        if (!(values[c] <= largest)) {
            largest = values[c];
            best = c;
            if (std::isnan(largest))
                break;
        }
    return best;
}

std::vector<std::int64_t> forest_class_indices(const std::vector<Tree> &trees,
                                               std::int64_t n_classes, const SparseRows &x) {
    if (trees.empty() || n_classes < 1 || !well_formed(x))
        return {};
    std::vector<float> values = single_precision(x);
    if (values.size() != static_cast<std::size_t>(x.stored))
        return {};

    // Row by row, each through every tree: the row is laid out once, and the trees, copied
    // compactly, stay in cache together.
    auto n = static_cast<std::size_t>(n_classes);
    const double tree_count = static_cast<double>(trees.size());
    std::vector<double> sum(n);
    std::vector<float> row(static_cast<std::size_t>(x.cols), 0.0f);
    std::vector<std::int64_t> classes(static_cast<std::size_t>(x.rows));
    for (std::int64_t r = 0; r < x.rows; ++r) {
        for (std::int32_t k = x.indptr[r]; k < x.indptr[r + 1]; ++k)
            row[static_cast<std::size_t>(x.indices[k])] = values[static_cast<std::size_t>(k)];
        // Summed tree by tree from 0, as the library adds each tree's probabilities to its total,
        // then divided by the number of trees.
        std::fill(sum.begin(), sum.end(), 0.0);
        for (const Tree &t : trees) {
            const double *p = t.proba.data() + static_cast<std::size_t>(leaf_of(t, row)) * n;
            for (std::size_t c = 0; c < n; ++c)
                sum[c] += p[c];
        }
        for (double &s : sum)
            s /= tree_count;
        classes[static_cast<std::size_t>(r)] = first_largest(sum.data(), n_classes);
        // Absent features read 0: the row's entries are cleared for the next row.
        for (std::int32_t k = x.indptr[r]; k < x.indptr[r + 1]; ++k)
            row[static_cast<std::size_t>(x.indices[k])] = 0.0f;
    }
    return classes;
}

} // namespace vexa
