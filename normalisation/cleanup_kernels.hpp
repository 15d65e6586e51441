// Native forms of the clean-up chain's text rewrites. They work on texts read in place or on plain
// code-point buffers and stay free of the binding layer, so each can be held against the
// interpreter's expression or codec that it stands for, and the chain only leaves native code
// where it must.
#pragma once

#include "core/text_view.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

// The characters that the clean-up keeps: TAB, LF, VT, FF, CR and U+0020..U+007E.
inline bool is_printable(std::uint32_t c) {
    return (c >= 0x20 && c <= 0x7E) || (c >= 0x09 && c <= 0x0D);
}

// What one item holds that a step of the chain can act on; a step whose mark is missing would
// leave the item unchanged.
struct ItemMarks {
    bool percent = false;   // "%": percent-u escapes, URL decoding
    bool plus = false;      // "+": U+ escapes
    bool cyrillic = false;  // U+0400..U+04FF
    bool backslash = false; // backslash runs, escape protection, escape decoding
    bool ampersand = false; // character references
};

ItemMarks marks_of(const TextView &text);

// "%(u[\dabcdef]{4})" case-insensitive -> "\\\1". True when something was replaced.
bool rewrite_percent_u(std::u32string &text);
// "u\+0000([\dabcdef]{4})" case-insensitive -> "\\u\1".
bool rewrite_u_plus(std::u32string &text);
// "[\u0400-\u04FF]" -> "".
bool remove_cyrillic(std::u32string &text);
// "\\+" -> "\\", then "(\\[AbBdDfnrsStvWzZ])" -> "\\\1".
bool fold_backslashes(std::u32string &text);

// The chain's last steps on a text that URL decoding has finished: only the printable characters
// are kept; unless the layout is kept (a multipart body), LF becomes a space and every white-space
// run one space; an item that is blank or exactly "-" becomes empty ("-" LF becomes LF); leading
// and trailing white space goes.
std::string printable_layout(const TextView &text, bool keep_layout);

// Transliteration to ASCII from the dependency's own tables, read once per process: a character
// below U+0080 stays, one above U+EFFFF goes, any other is replaced by its block table's entry (a
// missing table or entry gives nothing).
class Transliteration {
  public:
    static constexpr std::uint32_t block_count = 0xF00; // blocks of 256 code points up to U+EFFFF

    // A block the dependency has no table for.
    void set_empty(std::uint32_t block);
    // A block's table: entry k replaces code point (block << 8) + k; entries past the end give
    // nothing.
    void set_table(std::uint32_t block, const std::vector<std::string> &entries);

    // Appends the transliteration of the text to `out`. False, with `out` unspecified, when the
    // text needs the dependency itself: a block that was not read, or a surrogate (whose lookup
    // also warns).
    bool append(const TextView &text, std::string &out) const;

  private:
    template <class Char>
    bool append_chars(const Char *text, std::size_t size, std::string &out) const;

    struct Entry {
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
    };
    static constexpr std::int32_t unread = -1, empty = -2;
    std::vector<std::int32_t> block_at_ = std::vector<std::int32_t>(block_count, unread);
    std::vector<Entry> entries_; // 256 per block with a table
    std::string chars_;
};

// Form-zone model input: "+" -> " ", then every "\s+" run (Unicode white space) -> " ".
std::u32string plus_and_space_runs(const std::u32string &text);

} // namespace vexa
