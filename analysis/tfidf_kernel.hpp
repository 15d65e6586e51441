// The TF-IDF transform of a fitted character n-gram vectoriser whose n-grams stay inside words,
// computed the way the model library computes it, for texts already lowercased as it lowercases
// them: the text split into words at white space, each word padded with one space on each side,
// its n-grams counted against the vocabulary (a word shorter than n counted once, whole, and no
// longer n-grams taken from it), each row's features in increasing column order, count times idf
// in the fitted precision, then each row divided by its Euclidean length: the squares summed in
// double precision in column order, the division made in double precision and rounded back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vexa {

// What the transform needs of a fitted vectoriser, in the kernel's own memory.
class TfidfTable {
  public:
    // Terms and their columns, idf one value per column (single precision when single), and the
    // code points that count as white space. Nullopt for a table the kernel does not reproduce:
    // an n-gram range not within 1..max, a column out of range, idf not finite.
    static std::optional<TfidfTable>
    make(std::vector<std::pair<std::u32string, std::int64_t>> terms, std::vector<double> idf,
         bool single, std::int64_t min_n, std::int64_t max_n, std::vector<char32_t> white_space);

    std::int64_t columns() const { return static_cast<std::int64_t>(idf_.size()); }
    bool single() const { return single_; }

    // What make() was given (but the white space), to make the same table in another process.
    std::vector<std::pair<std::u32string, std::int64_t>> terms() const;
    const std::vector<double> &idf() const { return idf_; }
    std::int64_t min_n() const { return static_cast<std::int64_t>(min_n_); }
    std::int64_t max_n() const { return static_cast<std::int64_t>(max_n_); }

  private:
    friend class TfidfRows;
    bool is_space(char32_t c) const;
    std::int32_t column(std::u32string_view gram) const;

    // Every term, end to end; the map's keys point into it (a vector keeps its buffer when the
    // table is moved, where a short string would not).
    std::vector<char32_t> terms_;
    std::unordered_map<std::u32string_view, std::int32_t> columns_;
    std::vector<double> idf_;
    std::vector<float> idf32_;
    bool single_ = false;
    std::size_t min_n_ = 1, max_n_ = 1;
    bool ascii_space_[128] = {};
    std::vector<char32_t> other_space_; // sorted
};

// The rows of one batch, built text by text; the values in the table's precision.
class TfidfRows {
  public:
    explicit TfidfRows(const TfidfTable &table);
    void add(std::u32string_view lowered_text);

    std::int64_t rows() const { return static_cast<std::int64_t>(indptr_.size()) - 1; }
    std::int64_t columns() const { return table_->columns(); }
    bool single() const { return table_->single(); }
    const std::vector<std::int32_t> &indptr() const { return indptr_; }
    const std::vector<std::int32_t> &indices() const { return indices_; }
    const std::vector<float> &data32() const { return data32_; }
    const std::vector<double> &data64() const { return data64_; }
    // False once the entries no longer fit 32-bit positions (the library then changes index type).
    bool fits() const { return fits_; }

  private:
    void find(std::u32string_view word);

    const TfidfTable *table_;
    std::vector<std::int32_t> indptr_{0}, indices_;
    std::vector<float> data32_;
    std::vector<double> data64_;
    std::vector<std::int32_t> found_; // the current text's columns, one per n-gram found
    bool fits_ = true;
};

} // namespace vexa
