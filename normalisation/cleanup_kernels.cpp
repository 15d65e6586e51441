/*
 * Scans an item for the characters that call for a rewrite, applies the rewrites to a code-point
 * buffer, maps text to ASCII through loaded tables and lays out the final string. The chain asks
 * marks_of first and runs fold_backslashes as the last escape rewrite, since the percent and plus
 * forms turn into backslashes and removing Cyrillic can join two runs. Only Transliteration keeps
 * state: set_empty and set_table must fill it before append can answer for a block.
 */
#include "normalisation/cleanup_kernels.hpp"

#include <string_view>

namespace vexa {

namespace {

// The expressions are case-insensitive: the interpreter lower-cases each character of the text
// (simple mapping) and tests that against the pattern's letter or class.
bool is_letter_u(char32_t c) {
    return Py_UNICODE_TOLOWER(static_cast<Py_UCS4>(c)) == U'u';
}

// "[\dabcdef]" case-insensitive: \d is any decimal digit (category Nd).
bool is_escape_digit(char32_t c) {
    Py_UCS4 lower = Py_UNICODE_TOLOWER(static_cast<Py_UCS4>(c));
    return (lower >= U'a' && lower <= U'f') || Py_UNICODE_ISDECIMAL(lower);
}

// Reads four characters from `at` without a bounds check; the callers' loop conditions guarantee
// them.
bool four_escape_digits(const std::u32string &text, size_t at) {
    for (size_t k = 0; k < 4; ++k)
        if (!is_escape_digit(text[at + k]))
            return false;
    return true;
}

bool is_protected_letter(char32_t c) {
    constexpr std::u32string_view letters = U"AbBdDfnrsStvWzZ";
    return letters.find(c) != std::u32string_view::npos;
}

bool is_cyrillic(std::uint32_t c) {
    return c >= 0x0400 && c <= 0x04FF;
}

// White space as the steps after the printable filter see it.
bool is_layout_space(std::uint32_t c) {
    // The interpreter's \s also takes U+001C..U+001F and non-ASCII spaces, but the printable
    // filter has dropped those by now.
    return c == U' ' || (c >= 0x09 && c <= 0x0D);
}

template <class Char> ItemMarks marks(const Char *text, std::size_t size) {
    ItemMarks m;
    for (std::size_t i = 0; i < size; ++i) {
        std::uint32_t c = text[i];
        switch (c) {
        case U'%':
            m.percent = true;
            break;
        case U'+':
            m.plus = true;
            break;
        case U'\\':
            m.backslash = true;
            break;
        case U'&':
            m.ampersand = true;
            break;
        default:
            if (is_cyrillic(c))
                m.cyrillic = true;
        }
    }
    return m;
}

// "^(\s*|-)$" without multi-line mode: "$" also matches before a final LF.
bool is_blank_or_dash(const std::string &text) {
    if (text == "-" || text == "-\n")
        return true;
    for (char c : text)
        if (!is_layout_space(static_cast<unsigned char>(c)))
            return false;
    return true;
}

template <class Char> std::string layout(const Char *text, std::size_t size, bool keep_layout) {
    std::string out;
    out.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        std::uint32_t c = text[i];
        if (!is_printable(c))
            continue;
        // Dropped characters do not break a run: "a", LF, U+0001, space, "b" gives "a b".
        if (keep_layout || !is_layout_space(c))
            out.push_back(static_cast<char>(c));
        else if (out.empty() || out.back() != ' ')
            out.push_back(' '); // a run is one space, counted after the filter
    }
    // Tested before trimming, because only a dash standing alone is removed: " -" fails the test
    // and is trimmed to "-", which stays. An empty string passes as blank.
    if (is_blank_or_dash(out)) {
        // The blank/dash step removes the whole match; only "-" LF leaves its LF, which the
        // trimming then removes.
        return std::string();
    }
    std::size_t begin = 0, end = out.size();
    while (begin < end && is_layout_space(static_cast<unsigned char>(out[begin])))
        ++begin;
    while (end > begin && is_layout_space(static_cast<unsigned char>(out[end - 1])))
        --end;
    return out.substr(begin, end - begin);
}

} // namespace

ItemMarks marks_of(const TextView &text) {
    return text.visit([](const auto *chars, std::size_t size) { return marks(chars, size); });
}

bool rewrite_percent_u(std::u32string &text) {
    bool changed = false;
    // A match spans six characters, so the bound keeps every lookup in range. Only the "%"
    // changes, which lets the rewrite work in place.
    for (size_t i = 0; i + 6 <= text.size();) {
        if (text[i] == U'%' && is_letter_u(text[i + 1]) && four_escape_digits(text, i + 2)) {
            text[i] = U'\\'; // the letter and the digits stay as written
            changed = true;
            i += 6;
        } else {
            ++i;
        }
    }
    return changed;
}

bool rewrite_u_plus(std::u32string &text) {
    constexpr std::u32string_view zeros = U"+0000";
    std::u32string out;
    size_t copied = 0;
    for (size_t i = 0; i + 10 <= text.size();) {
        if (is_letter_u(text[i]) && std::u32string_view(text).substr(i + 1, 5) == zeros &&
            four_escape_digits(text, i + 6)) {
            out.append(text, copied, i - copied);
            out += U"\\u";
            out.append(text, i + 6, 4);
            i += 10;
            copied = i;
        } else {
            ++i;
        }
    }
    // A match sets `copied` to at least 10, so zero means that nothing matched and `out` is still
    // empty.
    if (copied == 0)
        return false;
    out.append(text, copied, std::u32string::npos);
    text.swap(out);
    return true;
}

bool remove_cyrillic(std::u32string &text) {
    // Compacts in place: `kept` never passes the read position, so no unread character is
    // overwritten.
    size_t kept = 0;
    for (char32_t c : text)
        if (!is_cyrillic(c))
            text[kept++] = c;
    bool changed = kept != text.size();
    text.resize(kept);
    return changed;
}

bool fold_backslashes(std::u32string &text) {
    std::u32string out;
    out.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size();) {
        if (text[i] != U'\\') {
            out.push_back(text[i++]);
            continue;
        }
        while (i < text.size() && text[i] == U'\\')
            ++i;
        if (i < text.size() && is_protected_letter(text[i]))
            out.push_back(U'\\');
        out.push_back(U'\\');
    }
    // Compared as a whole because equal lengths prove nothing and a fold can be undone: two
    // backslashes before "n" fold to one and are doubled again, leaving the text unchanged.
    bool changed = out != text;
    if (changed)
        text.swap(out);
    return changed;
}

std::string printable_layout(const TextView &text, bool keep_layout) {
    return text.visit(
        [&](const auto *chars, std::size_t size) { return layout(chars, size, keep_layout); });
}

void Transliteration::set_empty(std::uint32_t block) {
    block_at_[block] = empty;
}

void Transliteration::set_table(std::uint32_t block, const std::vector<std::string> &entries) {
    // The table's index is the number of tables stored so far; it is never negative, so it cannot
    // collide with `unread` or `empty`.
    block_at_[block] = static_cast<std::int32_t>(entries_.size() / 256);
    // Always stores 256 entries, padding a short table with zero lengths, since lookups multiply
    // the index by 256.
    for (std::size_t k = 0; k < 256; ++k) {
        Entry e;
        if (k < entries.size()) {
            e.offset = static_cast<std::uint32_t>(chars_.size());
            e.length = static_cast<std::uint32_t>(entries[k].size());
            chars_ += entries[k];
        }
        entries_.push_back(e);
    }
}

template <class Char>
bool Transliteration::append_chars(const Char *text, std::size_t size, std::string &out) const {
    for (std::size_t i = 0; i < size; ++i) {
        std::uint32_t c = text[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        std::uint32_t block = c >> 8;
        // Must precede the block_at_ lookup, which has only block_count elements.
        if (block >= block_count)
            continue;
        if (c >= 0xD800 && c <= 0xDFFF)
            return false;
        std::int32_t at = block_at_[block];
        if (at == empty)
            continue;
        if (at == unread)
            return false;
        // For U+0416 in the table with index 2, this reads entry 2 * 256 + 0x16 = 534.
        const Entry &e = entries_[static_cast<std::size_t>(at) * 256 + (c & 0xFF)];
        out.append(chars_, e.offset, e.length);
    }
    return true;
}

bool Transliteration::append(const TextView &text, std::string &out) const {
    return text.visit(
        [&](const auto *chars, std::size_t size) { return append_chars(chars, size, out); });
}

std::u32string plus_and_space_runs(const std::u32string &text) {
    std::u32string out;
    out.reserve(text.size());
    bool in_run = false;
    for (char32_t c : text) {
        // Counting "+" as white space does both replacements in one pass: "a+ +b" gives "a b".
        // Runs at either end also leave one space, as nothing is trimmed here.
        bool space = c == U'+' || Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c));
        if (!space)
            out.push_back(c);
        else if (!in_run)
            out.push_back(U' ');
        in_run = space;
    }
    return out;
}

} // namespace vexa
