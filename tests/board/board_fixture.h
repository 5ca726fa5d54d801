// Shared set-up for the board tests: the start-up tables and small helpers.
#pragma once

#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/bitboard.h"
#include "board/position.h"

namespace BoardTest {

inline void init_tables() {
    static std::once_flag once;
    std::call_once(once, [] {
        Brennvik::init_bitboards();
        Brennvik::init_zobrist();
        Brennvik::init_cuckoo();
    });
}

// A position with its own state records, so that moves can be made and kept.
struct Game {
    Brennvik::Position pos;
    std::vector<std::unique_ptr<Brennvik::StateInfo>> states;

    explicit Game(const std::string& fen, bool chess960 = false) {
        states.push_back(std::make_unique<Brennvik::StateInfo>());
        auto err = pos.set(fen, chess960, states.back().get());
        if (err) throw std::runtime_error(std::string("bad test FEN: ") + err->what());
    }
    void play(Brennvik::Move m) {
        states.push_back(std::make_unique<Brennvik::StateInfo>());
        pos.make_move(m, *states.back());
    }
};

struct PerftCase {
    std::string fen;
    bool chess960;
    std::vector<std::uint64_t> counts;  // counts[d - 1] = perft d
};

// Reads "FEN ;D1 n ;D2 n ..." lines.
inline std::vector<PerftCase> load_perft(const std::string& file, bool chess960) {
    std::vector<PerftCase> cases;
    std::ifstream in(std::string(VALTREAN_TEST_DATA) + "/perft/" + file);
    std::string line;
    while (std::getline(in, line)) {
        const auto semi = line.find(';');
        if (semi == std::string::npos) continue;
        PerftCase c{line.substr(0, line.find_last_not_of(' ', semi - 1) + 1), chess960, {}};
        for (auto p = semi; p != std::string::npos; p = line.find(';', p + 1)) {
            const auto space = line.find(' ', p);
            c.counts.push_back(std::stoull(line.substr(space + 1)));
        }
        cases.push_back(c);
    }
    return cases;
}

inline std::vector<PerftCase> all_perft_cases() {
    auto cases = load_perft("standard.epd", false);
    for (auto& c : load_perft("chess960.epd", true)) cases.push_back(c);
    return cases;
}

}  // namespace BoardTest
