// MurmurHash64A over a byte string: the hash by which identical network
// copies are recognised, and from which shared-memory names are built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Brennvik {

inline std::uint64_t murmur_hash_64a(const void* data, std::size_t length, std::uint64_t seed = 0) {
    constexpr std::uint64_t m = 0xC6A4A7935BD1E995ULL;
    constexpr int r = 47;
    const auto* bytes = static_cast<const unsigned char*>(data);

    std::uint64_t h = seed ^ (length * m);
    const std::size_t blocks = length / 8;
    for (std::size_t i = 0; i < blocks; ++i) {
        std::uint64_t k;
        std::memcpy(&k, bytes + 8 * i, 8);
        k *= m;
        k ^= k >> r;
        k *= m;
        h ^= k;
        h *= m;
    }

    const unsigned char* tail = bytes + 8 * blocks;
    switch (length & 7) {
    case 7: h ^= std::uint64_t(tail[6]) << 48; [[fallthrough]];
    case 6: h ^= std::uint64_t(tail[5]) << 40; [[fallthrough]];
    case 5: h ^= std::uint64_t(tail[4]) << 32; [[fallthrough]];
    case 4: h ^= std::uint64_t(tail[3]) << 24; [[fallthrough]];
    case 3: h ^= std::uint64_t(tail[2]) << 16; [[fallthrough]];
    case 2: h ^= std::uint64_t(tail[1]) << 8; [[fallthrough]];
    case 1:
        h ^= std::uint64_t(tail[0]);
        h *= m;
    }

    h ^= h >> r;
    h *= m;
    h ^= h >> r;
    return h;
}

// Folds a value into a running hash.
constexpr void hash_combine(std::uint64_t& seed, std::uint64_t v) {
    seed ^= v + 0x9E3779B9 + (seed << 6) + (seed >> 2);
}

}  // namespace Brennvik
