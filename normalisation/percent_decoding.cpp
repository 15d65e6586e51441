/*
 * Turns UTF-8 bytes, raw or percent-escaped, into code points. One scanner reads a single sequence
 * and reports its length as positive when well formed and negative when not: the lenient decoder
 * writes U+FFFD and skips that many bytes, the strict one gives up. Percent-decoding cuts its text
 * into alternating ASCII and non-ASCII runs, and only the ASCII runs go through unescaping and the
 * lenient decoder. The rewrite of over-long escapes is a pass of its own, which percent_decode
 * does not call.
 */
#include "normalisation/percent_decoding.hpp"

namespace vexa {

namespace {

constexpr char32_t replacement_char = 0xFFFD;

int hex_value(char32_t c) {
    if (c >= U'0' && c <= U'9')
        return static_cast<int>(c - U'0');
    if (c >= U'a' && c <= U'f')
        return static_cast<int>(c - U'a') + 10;
    if (c >= U'A' && c <= U'F')
        return static_cast<int>(c - U'A') + 10;
    return -1;
}

bool is_continuation(unsigned char b) {
    return b >= 0x80 && b <= 0xBF;
}

// Length of the well-formed sequence that starts at bytes[pos], or the negated length of its
// maximal ill-formed subpart (at least one byte). The allowed second-byte ranges exclude overlong
// forms, surrogates and values above U+10FFFF, as the Unicode standard's table does.
int utf8_sequence(std::string_view bytes, size_t pos, char32_t &value) {
    auto lead = static_cast<unsigned char>(bytes[pos]);
    if (lead < 0x80) {
        value = lead;
        return 1;
    }
    int need = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        value = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        value = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return -1;
    }
    for (int k = 1; k <= need; ++k) {
        // At step k the lead and k - 1 continuations are already accepted, so -k counts exactly
        // those and leaves the offending byte to be read again: E2 82 41 gives -2, and 41 then
        // decodes as "A".
        if (pos + static_cast<size_t>(k) >= bytes.size())
            return -k;
        auto b = static_cast<unsigned char>(bytes[pos + static_cast<size_t>(k)]);
        bool ok = k == 1 ? (b >= low && b <= high) : is_continuation(b);
        if (!ok)
            return -k;
        // Each continuation adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        value = (value << 6) | (b & 0x3F);
    }
    return need + 1;
}

void utf8_decode_replace(std::string_view bytes, std::u32string &out) {
    size_t pos = 0;
    while (pos < bytes.size()) {
        char32_t value = 0;
        int n = utf8_sequence(bytes, pos, value);
        out.push_back(n > 0 ? value : replacement_char);
        pos += static_cast<size_t>(n > 0 ? n : -n);
    }
}

// The bytes of one ASCII run with its escapes resolved.
std::string unescape_ascii_run(std::u32string_view run) {
    std::string bytes;
    bytes.reserve(run.size());
    for (size_t i = 0; i < run.size(); ++i) {
        // An escape needs two characters after "%", so a trailing "%4" stays as it is. A failed
        // "%" is copied alone and the scan resumes right behind it: "%%41" gives "%A". Output is
        // not scanned again, so "%2541" gives "%41".
        if (run[i] == U'%' && i + 2 < run.size()) {
            int hi = hex_value(run[i + 1]), lo = hex_value(run[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        bytes.push_back(static_cast<char>(run[i]));
    }
    return bytes;
}

} // namespace

std::u32string rewrite_overlong_escapes(std::u32string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (i + 5 < text.size() && text[i] == U'%' && (text[i + 1] | 0x20) == U'c' &&
            text[i + 2] == U'0' && text[i + 3] == U'%' && (text[i + 4] | 0x20) == U'a' &&
            hex_value(text[i + 5]) >= 0) {
            out += U"%2";
            out.push_back(text[i + 5]);
            // Five here and one from the loop pass the whole six-character escape: "%c0%ae"
            // becomes "%2e".
            i += 5;
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

std::u32string percent_decode(std::u32string_view text) {
    if (text.find(U'%') == std::u32string_view::npos)
        return std::u32string(text);
    std::u32string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t j = i;
        // A non-ASCII character ends the byte run, so a sequence split around it is not joined:
        // "%C3é%A9" gives U+FFFD, "é", U+FFFD.
        if (text[i] < 0x80) {
            while (j < text.size() && text[j] < 0x80)
                ++j;
            utf8_decode_replace(unescape_ascii_run(text.substr(i, j - i)), out);
        } else {
            while (j < text.size() && text[j] >= 0x80)
                ++j;
            out.append(text.substr(i, j - i));
        }
        i = j;
    }
    return out;
}

std::optional<std::u32string> utf8_decode_strict(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    size_t pos = 0;
    while (pos < bytes.size()) {
        char32_t value = 0;
        int n = utf8_sequence(bytes, pos, value);
        if (n < 0)
            return std::nullopt;
        out.push_back(value);
        pos += static_cast<size_t>(n);
    }
    return out;
}

} // namespace vexa
