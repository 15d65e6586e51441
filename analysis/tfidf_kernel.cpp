// Built with floating-point contraction off: a fused multiply-add would round differently from
// the library's separate multiply and add.
#include "analysis/tfidf_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vexa {

std::optional<TfidfTable>
TfidfTable::make(std::vector<std::pair<std::u32string, std::int64_t>> terms,
                 std::vector<double> idf, bool single, std::int64_t min_n, std::int64_t max_n,
                 std::vector<char32_t> white_space) {
    const auto cols = static_cast<std::int64_t>(idf.size());
    // The upper limit keeps each column number within the 32-bit integers that the map and the
    // rows store.
    if (min_n < 1 || max_n < min_n || cols < 1 || cols > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    TfidfTable t;
    t.single_ = single;
    t.min_n_ = static_cast<std::size_t>(min_n);
    t.max_n_ = static_cast<std::size_t>(max_n);
    for (double v : idf)
        if (!std::isfinite(v))
            return std::nullopt;
    t.idf_ = std::move(idf);
    // The weights are rounded to float once, here, so that add() multiplies float by float for a
    // single precision table.
    if (single)
        t.idf32_.assign(t.idf_.begin(), t.idf_.end());
    std::size_t total = 0;
    for (const auto &[term, col] : terms) {
        if (col < 0 || col >= cols)
            return std::nullopt;
        total += term.size();
    }
    // The pool is filled completely before any key points into it.
    t.terms_.reserve(total);
    for (const auto &[term, col] : terms)
        t.terms_.insert(t.terms_.end(), term.begin(), term.end());
    t.columns_.reserve(terms.size());
    std::size_t at = 0;
    for (const auto &[term, col] : terms) {
        // The key is a view into the pool, not a copy: for the terms "ab" and "c" the pool holds
        // a, b, c and the keys are the views (0, length 2) and (2, length 1). A term given twice
        // keeps its first column, as emplace does not overwrite.
        t.columns_.emplace(std::u32string_view(t.terms_.data() + at, term.size()),
                           static_cast<std::int32_t>(col));
        at += term.size();
    }
    for (char32_t c : white_space) {
        if (c < 128)
            t.ascii_space_[c] = true;
        else
            t.other_space_.push_back(c);
    }
    // is_space searches this list by bisection, so it must be sorted before the table is used.
    std::sort(t.other_space_.begin(), t.other_space_.end());
    return t;
}

// The terms come out in the hash map's order, not the order make() received; each carries its
// column, so a table made from them answers the same.
std::vector<std::pair<std::u32string, std::int64_t>> TfidfTable::terms() const {
    std::vector<std::pair<std::u32string, std::int64_t>> out;
    out.reserve(columns_.size());
    for (const auto &[term, col] : columns_)
        out.emplace_back(std::u32string(term), col);
    return out;
}

bool TfidfTable::is_space(char32_t c) const {
    if (c < 128)
        return ascii_space_[c];
    return std::binary_search(other_space_.begin(), other_space_.end(), c);
}

// Gives -1 for an n-gram outside the vocabulary; real columns start at 0, which is why find()
// tests for col >= 0.
std::int32_t TfidfTable::column(std::u32string_view gram) const {
    auto it = columns_.find(gram);
    return it == columns_.end() ? -1 : it->second;
}

TfidfRows::TfidfRows(const TfidfTable &table) : table_(&table) {}

// The n-grams of " word ": for each n from the smallest, every window of n; a padded word of n
// or fewer code points is one n-gram, and the longer n are not taken from it.
void TfidfRows::find(std::u32string_view word) {
    std::u32string padded;
    padded.reserve(word.size() + 2);
    padded += U' ';
    padded += word;
    padded += U' ';
    const std::u32string_view w(padded);
    for (std::size_t n = table_->min_n_; n <= table_->max_n_; ++n) {
        // With sizes 3 to 5, "ab" becomes " ab " of length 4: n = 3 looks up " ab" and "ab ", n =
        // 4 looks up the whole once, and the break keeps n = 5 from counting it again.
        if (w.size() <= n) {
            if (std::int32_t col = table_->column(w); col >= 0)
                found_.push_back(col);
            break;
        }
        for (std::size_t offset = 0; offset + n <= w.size(); ++offset)
            if (std::int32_t col = table_->column(w.substr(offset, n)); col >= 0)
                found_.push_back(col);
    }
}

void TfidfRows::add(std::u32string_view text) {
    found_.clear();
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && table_->is_space(text[i]))
            ++i;
        std::size_t start = i;
        while (i < text.size() && !table_->is_space(text[i]))
            ++i;
        if (i > start)
            find(text.substr(start, i - start));
    }
    // Sorting brings equal columns together, so the length of a run is the count, and it also
    // gives the row its increasing column order. Found columns 7, 2, 7 become 2, 7, 7 and then the
    // entries 2 (count 1) and 7 (count 2).
    std::sort(found_.begin(), found_.end());

    const std::size_t first = indices_.size();
    for (std::size_t k = 0; k < found_.size();) {
        std::size_t end = k;
        while (end < found_.size() && found_[end] == found_[k])
            ++end;
        const std::int32_t col = found_[k];
        const auto count = static_cast<std::uint32_t>(end - k);
        indices_.push_back(col);
        if (table_->single_)
            data32_.push_back(static_cast<float>(count) *
                              table_->idf32_[static_cast<std::size_t>(col)]);
        else
            data64_.push_back(static_cast<double>(count) *
                              table_->idf_[static_cast<std::size_t>(col)]);
        k = end;
    }
    // Euclidean length: squares in the row's precision, summed in double precision in column
    // order; a row of zeros is left as it is.
    double sum = 0.0;
    for (std::size_t k = first; k < indices_.size(); ++k) {
        if (table_->single_) {
            float v = data32_[k];
            sum += v * v;
        } else {
            double v = data64_[k];
            sum += v * v;
        }
    }
    // Values 3 and 4 sum to 25, the length is 5 and the row becomes 0.6 and 0.8. The test also
    // avoids dividing by zero when no n-gram was found or the weights found are all zero.
    if (sum != 0.0) {
        sum = std::sqrt(sum);
        for (std::size_t k = first; k < indices_.size(); ++k) {
            if (table_->single_)
                data32_[k] = static_cast<float>(static_cast<double>(data32_[k]) / sum);
            else
                data64_[k] = data64_[k] / sum;
        }
    }
    // A text with no known n-gram still gets its position, equal to the one before, so it counts
    // as an empty row. Once the entries pass the 32-bit limit no position is added and rows()
    // falls behind the texts, so callers must check fits() before using the batch.
    if (indices_.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        fits_ = false;
    else
        indptr_.push_back(static_cast<std::int32_t>(indices_.size()));
}

} // namespace vexa
