// Polynomial hashes of code-point sequences modulo 2^61 - 1: the character at position i counts
// (c + 1) * base^i. A hash only proposes a place; a place is replaced only after its characters
// are compared one by one, so a collision can cost time but never change a result.
#pragma once

#include "core/text_view.hpp"

#include <cstddef>
#include <cstdint>

namespace vexa {

inline constexpr std::uint64_t hash_modulus = (std::uint64_t(1) << 61) - 1;

inline std::uint64_t hash_mul(std::uint64_t a, std::uint64_t b) {
    __uint128_t p = static_cast<__uint128_t>(a) * b;
    std::uint64_t r =
        static_cast<std::uint64_t>(p >> 61) + static_cast<std::uint64_t>(p & hash_modulus);
    while (r >= hash_modulus)
        r -= hash_modulus;
    return r;
}
inline std::uint64_t hash_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = a + b;
    return r >= hash_modulus ? r - hash_modulus : r;
}
inline std::uint64_t hash_sub(std::uint64_t a, std::uint64_t b) {
    return a >= b ? a - b : a + hash_modulus - b;
}

// Drawn once per process (draw_hash_base, at import), so no item can be built to collide on
// purpose; with its inverse, a hash taken in the middle of a text is brought back to that of a
// text that begins there. Read-only afterwards.
struct HashBase {
    std::uint64_t base = 0, inverse = 0;
};
inline HashBase hash_base;
void draw_hash_base();

// The hash of the characters [from, to) of a text, as if they began a text.
inline std::uint64_t hash_of(const TextView &chars, std::size_t from, std::size_t to) {
    std::uint64_t h = 0, pw = 1;
    for (std::size_t i = from; i < to; ++i, pw = hash_mul(pw, hash_base.base))
        h = hash_add(h, hash_mul(chars[i] + 1, pw));
    return h;
}

} // namespace vexa
