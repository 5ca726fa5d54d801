#include <iostream>
#include <sstream>
#include <string>

#include "board/bitboard.h"
#include "board/position.h"
#include "frontend/uci.h"
#include "frontend/version.h"

namespace {

// "valtrean spsa" prints the parameter lines and nothing else, so that its
// output can be pasted as it stands into a tuner's inputs.
bool prints_banner(int argc, char* argv[]) {
    if (argc < 2 || !argv[1]) return true;
    std::istringstream first(argv[1]);
    std::string word;
    first >> word;
    return word != "spsa";
}

}  // namespace

int main(int argc, char* argv[]) {
    using namespace Brennvik;

    if (prints_banner(argc, argv))
        std::cout << engine_info_text(false) << std::endl;

    init_bitboards();
    init_zobrist();
    init_cuckoo();

    {
        UCIEngine uci(CommandLine(argc, argv));
        uci.run_command_loop();
    }
    return 0;
}
