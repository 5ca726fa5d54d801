// The built-in network for programs that do not carry it in their image (the
// tests and the offline tools): the network file this build generated, read
// on first use. It stands wherever the engine would use its built-in network,
// so the tests exercise the same bytes without 130 MiB in every binary.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "eval/network.h"

namespace Brennvik::Eval::NNUE {

std::span<const unsigned char> embedded_network() {
    static const std::vector<unsigned char> bytes = [] {
        std::ifstream in(VALTREAN_BUILT_NETWORK_FILE, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "The build's network file %s cannot be read\n", VALTREAN_BUILT_NETWORK_FILE);
            std::exit(1);
        }
        return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    return bytes;
}

}  // namespace Brennvik::Eval::NNUE
