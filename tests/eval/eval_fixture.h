// Shared set-up for the evaluation tests: networks filled with random
// parameters (the built-in one has zero layers and cannot show most faults)
// and positions with their state records.
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>

#include "board/board_fixture.h"
#include "eval/network.h"

namespace EvalTest {

// Fills bytes with a fixed pseudo-random sequence.
inline void fill_random(void* data, std::size_t size, std::uint64_t seed) {
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
    auto* bytes = static_cast<unsigned char*>(data);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(bytes + i, &x, 8);
    }
    for (; i < size; ++i)
        bytes[i] = static_cast<unsigned char>(x >> (8 * (i % 8)));
}

// One network for the whole run, every parameter random.
inline const Brennvik::Eval::NNUE::Network& random_network() {
    static Brennvik::Eval::NNUE::NetworkPtr net;
    static std::once_flag once;
    std::call_once(once, [] {
        net = Brennvik::Eval::NNUE::make_network();
        fill_random(net.get(), sizeof(Brennvik::Eval::NNUE::Network), 2024);
        net->initialized = 1;
    });
    return *net;
}

}  // namespace EvalTest
