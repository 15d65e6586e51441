#include "analysis/forest_kernel.hpp"

#include <algorithm>
#include <cmath>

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

// The leaf that the row reaches, or -1 for a tree the kernel does not trust: children must
// follow their parent (so every descent ends) and features must be columns of the input.
std::int64_t leaf_of(const TreeNodes &t, const std::vector<float> &row, std::int64_t cols) {
    std::int64_t i = 0;
    while (i < t.node_count) {
        std::int64_t left = t.left[i];
        if (left == -1)
            return i;
        std::int64_t right = t.right[i];
        std::int64_t f = t.feature[i];
        if (left <= i || left >= t.node_count || right <= i || right >= t.node_count || f < 0 ||
            f >= cols)
            return -1;
        // The comparison in double precision, of the single-precision feature.
        i = static_cast<double>(row[static_cast<std::size_t>(f)]) <= t.threshold[i] ? left : right;
    }
    return -1;
}

} // namespace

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

std::vector<std::int64_t> forest_class_indices(const std::vector<TreeNodes> &trees,
                                               std::int64_t n_classes, const SparseRows &x) {
    if (trees.empty() || n_classes < 1 || !well_formed(x))
        return {};
    for (const TreeNodes &t : trees)
        if (t.value_stride < n_classes)
            return {};
    std::vector<float> values = single_precision(x);
    if (values.size() != static_cast<std::size_t>(x.stored))
        return {};

    auto n = static_cast<std::size_t>(n_classes);
    const double tree_count = static_cast<double>(trees.size());
    std::vector<float> row(static_cast<std::size_t>(x.cols), 0.0f);
    std::vector<double> proba(n);
    std::vector<std::int64_t> classes(static_cast<std::size_t>(x.rows));
    for (std::int64_t r = 0; r < x.rows; ++r) {
        for (std::int32_t k = x.indptr[r]; k < x.indptr[r + 1]; ++k)
            row[static_cast<std::size_t>(x.indices[k])] = values[static_cast<std::size_t>(k)];
        // Summed tree by tree from 0, as the library adds each tree's probabilities to its total.
        std::fill(proba.begin(), proba.end(), 0.0);
        for (const TreeNodes &t : trees) {
            std::int64_t leaf = leaf_of(t, row, x.cols);
            if (leaf < 0)
                return {};
            const double *p = t.value + leaf * t.value_stride;
            for (std::size_t c = 0; c < n; ++c)
                proba[c] += p[c];
        }
        for (double &p : proba)
            p /= tree_count;
        classes[static_cast<std::size_t>(r)] = first_largest(proba.data(), n_classes);
        // Absent features read 0: the row's entries are cleared for the next row.
        for (std::int32_t k = x.indptr[r]; k < x.indptr[r + 1]; ++k)
            row[static_cast<std::size_t>(x.indices[k])] = 0.0f;
    }
    return classes;
}

} // namespace vexa
