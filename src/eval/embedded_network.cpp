#include "eval/network.h"

// The built-in network file, placed in the program image by embedded_network.S.
extern "C" const unsigned char valtrean_embedded_network[];
extern "C" const unsigned char valtrean_embedded_network_end[];

namespace Brennvik::Eval::NNUE {

std::span<const unsigned char> embedded_network() {
    return {valtrean_embedded_network, std::size_t(valtrean_embedded_network_end - valtrean_embedded_network)};
}

}  // namespace Brennvik::Eval::NNUE
