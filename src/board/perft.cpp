#include "board/perft.h"

#include <algorithm>

#include "board/movegen.h"
#include "board/notation.h"

namespace Brennvik {

namespace {

// Depth at least 2; the last ply is counted from the generated list without making moves.
std::uint64_t count_paths(Position& pos, int depth) {
    StateInfo st;
    std::uint64_t nodes = 0;
    for (const Move m : MoveList(pos)) {
        pos.make_move(m, st);
        nodes += depth == 2 ? MoveList(pos).size() : count_paths(pos, depth - 1);
        pos.unmake_move(m);
    }
    return nodes;
}

}  // namespace

std::uint64_t perft(Position& pos, int depth) {
    if (depth < 2) return depth == 1 ? MoveList(pos).size() : 1;
    return count_paths(pos, depth);
}

std::optional<PositionSetError> perft_root(std::string_view fen, int depth, bool chess960, std::ostream& out) {
    StateInfo st;
    Position pos;
    if (auto err = pos.set(fen, chess960, &st)) return err;

    // Each ply takes a frame of the caller's stack: a depth of many thousands once
    // overflowed it. No count beyond the search's ply limit can finish anyway.
    depth = std::min(depth, MaxPly);

    std::uint64_t total = 0;
    for (const Move m : MoveList(pos)) {
        std::uint64_t count = 1;
        if (depth > 1) {
            StateInfo next;
            pos.make_move(m, next);
            count = perft(pos, depth - 1);
            pos.unmake_move(m);
        }
        total += count;
        out << format_move(m, chess960) << ": " << count << '\n';
    }
    out << "\nNodes searched: " << total << "\n\n";
    return std::nullopt;
}

}  // namespace Brennvik
