// netexpand: turns the compact form of a trained network into the full
// network file; the build uses it for the default network when a trained one
// is committed (tools/netgen/default.vcn).
//
//   valtrean_netexpand <compact file> <output network file>
#include <chrono>
#include <iostream>
#include <string>

#include "compact_network.h"

using namespace Brennvik::Eval::NNUE;

int main(int argc, char* argv[]) {
    if (argc != 3) {
        std::cerr << "usage: valtrean_netexpand <compact file> <output network file>\n";
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto bytes = Compact::read_file(argv[1]);
    if (!bytes) {
        std::cerr << "netexpand: cannot read " << argv[1] << "\n";
        return 1;
    }
    std::string error;
    const auto net = Compact::deserialise(*bytes, &error);
    if (!net) {
        std::cerr << "netexpand: " << argv[1] << ": " << error << "\n";
        return 1;
    }
    const std::vector<unsigned char> file = Compact::expand(*net);
    if (!Compact::write_file(argv[2], file)) {
        std::cerr << "netexpand: cannot write " << argv[2] << "\n";
        return 1;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "netexpand: wrote " << argv[2] << " (" << file.size() << " bytes) from " << argv[1] << " ("
              << bytes->size() << " bytes) in " << seconds << " s\n";
    return 0;
}
