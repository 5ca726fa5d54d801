/*
 * Prints the credit line and runs the three initialisers before the engine object exists, then
 * stays in its command loop.
 */
#include <iostream>

#include "board/bitboard.h"
#include "board/position.h"
#include "frontend/uci.h"
#include "frontend/version.h"

int main(int argc, char* argv[]) {
    using namespace Brennvik;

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
