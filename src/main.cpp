#include <iostream>

#include "board/bitboard.h"
#include "frontend/uci.h"
#include "frontend/version.h"

int main(int argc, char* argv[]) {
    using namespace Brennvik;

    std::cout << engine_info_text(false) << std::endl;

    init_bitboards();

    {
        UCIEngine uci(CommandLine(argc, argv));
        uci.run_command_loop();
    }
    return 0;
}
