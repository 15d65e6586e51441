#include "normalisation/rolling_hash.hpp"

#include <random>

namespace vexa {

void draw_hash_base() {
    std::random_device seed;
    std::uniform_int_distribution<std::uint64_t> draw(std::uint64_t(1) << 40, hash_modulus - 2);
    hash_base.base = draw(seed);
    // base^(modulus - 2) is its inverse, the modulus being prime.
    hash_base.inverse = 1;
    for (std::uint64_t a = hash_base.base, e = hash_modulus - 2; e; e >>= 1, a = hash_mul(a, a))
        if (e & 1)
            hash_base.inverse = hash_mul(hash_base.inverse, a);
}

} // namespace vexa
