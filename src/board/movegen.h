// Legal move generation. Every generator writes only legal moves, in a fixed
// order, into the caller's array and returns the end of what it wrote.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>

#include "board/position.h"

namespace Brennvik {

// Captures and queen promotions; only when not in check.
Move* generate_captures(const Position& pos, Move* list);
// Non-captures and under-promotions; only when not in check.
Move* generate_quiets(const Position& pos, Move* list);
// All legal moves; only when in check.
Move* generate_evasions(const Position& pos, Move* list);
// All legal moves: the evasions when in check, else the captures then the quiets.
Move* generate_legal(const Position& pos, Move* list);

// Fills the attack map of the side not to move in the current state.
void compute_enemy_attacks(const Position& pos);

// Room for one generator's output, left uninitialised when constructed (a Move
// starts as NoMove, so a plain array would be cleared first): only the moves a
// generator writes are ever read.
struct MoveBuffer {
    MoveBuffer() {}
    union {
        Move moves[MoveListCapacity];
    };
};

// The legal moves of a position in generation order.
class MoveList {
public:
    explicit MoveList(const Position& pos) : last(generate_legal(pos, buffer.moves)) {}
    MoveList(const MoveList&) = delete;
    MoveList& operator=(const MoveList&) = delete;

    [[nodiscard]] const Move* begin() const { return buffer.moves; }
    [[nodiscard]] const Move* end() const { return last; }
    [[nodiscard]] std::size_t size() const { return std::size_t(last - buffer.moves); }
    [[nodiscard]] bool empty() const { return last == buffer.moves; }
    [[nodiscard]] bool contains(Move m) const { return std::find(begin(), end(), m) != end(); }
    [[nodiscard]] Move operator[](std::size_t i) const { return buffer.moves[i]; }

private:
    MoveBuffer buffer;
    Move* last;
};

}  // namespace Brennvik
