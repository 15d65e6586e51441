// Native percent-decoding and UTF-8 reading on code-point text. They reproduce the interpreter's
// unquote (UTF-8, errors replaced per maximal subpart) and strict UTF-8 decoding exactly; the
// differential tests hold them to that.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vexa {

// "%c0%aX" (any letter case) becomes "%2X": over-long escapes of space and punctuation are
// rewritten to the plain escape so that a disguised dot or slash decodes like the plain one.
std::u32string rewrite_overlong_escapes(std::u32string_view text);

// Standard percent-decoding: escapes are decoded inside runs of ASCII characters only, the
// bytes of a run are read as UTF-8 with U+FFFD for each maximal ill-formed subpart, and
// characters outside ASCII pass through. "+" is left alone.
std::u32string percent_decode(std::u32string_view text);

// Strict UTF-8: nullopt on any ill-formed sequence (overlong, surrogate, truncated, > U+10FFFF).
std::optional<std::u32string> utf8_decode_strict(std::string_view bytes);

} // namespace vexa
