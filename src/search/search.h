// The search worker: one per search thread, holding everything the thread's
// search reads and writes besides the shared table and node histories, and
// the search itself (iterative deepening, alpha-beta, quiescence).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/position.h"
#include "board/types.h"
#include "eval/accumulator.h"
#include "eval/score.h"
#include "search/config.h"
#include "platform/numa.h"
#include "search/history.h"
#include "search/limits.h"
#include "search/movepick.h"
#include "search/timeman.h"
#include "tablebases/tbprobe.h"

namespace Brennvik {

class TranspositionTable;
class ThreadPool;

namespace Eval::NNUE {
struct Network;
}
template <typename T>
class LazyNumaReplicatedSystemWide;

using NodeHistoryMap = std::map<NumaIndex, std::unique_ptr<NodeSharedHistories>>;

}  // namespace Brennvik

namespace Brennvik::Search {

// What every worker reaches beyond itself; the engine facade owns all of it
// and every worker keeps a copy. `networks` may be null (tests that do not
// search).
struct SharedState {
    ThreadPool& threads;
    TranspositionTable& tt;
    NodeHistoryMap& nodeHistories;
    const LazyNumaReplicatedSystemWide<Eval::NNUE::Network>* networks;
};

// What the reports carry; the front end turns them into "info" lines.
struct InfoNoMoves {
    int depth;
    DisplayScore score;
};

struct InfoFull {
    int depth;
    DisplayScore score;
    int sel_depth;
    std::uint64_t multi_pv;
    std::string wdl;
    std::string bound;
    std::uint64_t time_ms;
    std::uint64_t nodes;
    std::uint64_t nps;
    std::uint64_t tb_hits;
    std::string pv;
    int hashfull;
};

struct InfoCurrentMove {
    int depth;
    std::string curr_move;
    std::uint64_t curr_move_number;
};

// One legal move of the root, with what the search learnt about it.
struct RootMove {
    explicit RootMove(Move m) : pv(1, m) { pv.reserve(MaxPly); }

    bool operator==(Move m) const { return pv[0] == m; }
    // Sorted best first: by value, then by the value at the iteration start.
    bool operator<(const RootMove& other) const {
        return other.value != value ? other.value < value : other.prevValue < prevValue;
    }

    std::uint64_t nodesSpent = 0;
    std::int32_t value = -InfiniteValue;
    std::int32_t prevValue = -InfiniteValue;
    std::int32_t avgValue = -InfiniteValue;
    std::int32_t avgSquare = -InfiniteValue * InfiniteValue;
    std::int32_t shownValue = -InfiniteValue;
    bool isLowerBound = false;
    bool isUpperBound = false;
    bool inLines = false;
    std::int32_t maxPly = 0;
    std::int32_t tablebaseRank = 0;
    std::int32_t tablebaseScore = 0;
    std::vector<Move> pv;
    std::vector<Move> previousLine;
};

using RootMoves = std::vector<RootMove>;

using Tablebases::TablebaseConfig;

// The per-ply record of the search stack.
struct PlyState {
    Move* line;
    PieceToStats* followUp;
    PieceToStats* followUpCorr;
    int ply;
    Move move;
    Move skipMove;
    Value eval;
    int moveStat;
    int movesTried;
    bool sideInCheck;
    bool wasPv;
    bool hashHit;
    bool onPrevPv;
    int cutoffs;
    int reducedBy;
    int nullCutoffs;
};

// A later line whose search "stop" cut short, given the line before it: its
// score and moves are restored from the previous iteration, or it is shown
// as a bound that keeps the lines in order.
void repair_stopped_line(RootMove& cur, const RootMove& prev);

// Skill level of a search: 20 is full strength.
double skill_level(bool limitStrength, int elo, int skillLevel);

// The strength-limited choice among the first `multiPV` root moves.
Move pick_skill_move(const RootMoves& rootMoves, std::size_t multiPV, double level);

// The worker. Allocated page-wise by its own thread so that a bound thread's
// worker lies on its node.
class Searcher {
public:
    Searcher(const SharedState& shared, std::unique_ptr<SearchManager> manager, std::size_t threadIndex,
             std::size_t indexOnNode, std::size_t threadsOnNode, NumaIndex replicaNode,
             NodeSharedHistories* nodeHistories);

    // The job every thread runs for a "go".
    void start_search();

    // Resets the histories between games.
    void clear();

    // Iterative deepening over the root moves; for the main thread, whether
    // the lines last reported are final.
    bool iterate();

    // One "info" line per principal variation, through the full-report callback.
    void report_lines(Depth depth);

    bool is_main() const { return threadIndex == 0; }

    // Per-searcher statistics.
    MoveHistory moveHistory;
    EarlyPlyHistory earlyPlyHistory;
    CaptureStats captureStats;
    PieceToStats followUpCorrection[PieceCount][SquareCount];
    std::int16_t hashMoveStat = 0;
    NodeSharedHistories* nodeHistories;
    NodeSharedHistories::FollowUpTable* followUpHistory = nullptr;

    LimitsType limits;
    SearchConfig config;
    std::size_t lineIndex = 0, lineGroupEnd = 0;
    std::atomic<std::uint64_t> nodes{0}, tablebaseHits{0}, pvChanges{0};
    int maxPlyReached = 0, nullMoveMinPly = 0;
    Value optimism[ColorCount] = {};
    Position rootPosition;
    StateInfo rootState;
    RootMoves rootMoves;
    Depth iterDepth = 0;
    // The line's previous score is far from level (at least the iteration's
    // bigScore, which shrinks with depth). The search then trusts its quick
    // verdicts less: razoring only skips the other early cuts, reverse
    // futility pruning stops at a lower depth, the null move reduces less,
    // singular extensions and the small cut-off are off, and checking moves
    // are reduced less than the others.
    bool lopsided = false;
    Move prevPv[MaxPly];
    int prevPvLen = 0;

    std::size_t threadIndex, indexOnNode, threadsOnNode;
    NumaIndex replicaNode;
    std::unique_ptr<SearchManager> manager;
    TablebaseConfig tablebases;
    SharedState shared;
    Eval::NNUE::AccumulatorTrail trail;
    Eval::NNUE::RefreshCache refreshCache;
    const Eval::NNUE::Network* network = nullptr;  // this node's copy, looked up once per search

private:
    enum NodeType { NonPV, PV, Root };

    template <NodeType nt>
    Value search(Position& pos, PlyState* ss, Value alpha, Value beta, Depth depth, bool cutNode);
    template <NodeType nt>
    Value quiesce(Position& pos, PlyState* ss, Value alpha, Value beta);

    // The steps of `search`, in the order it takes them.
    struct NodeContext;
    struct MoveContext;
    using FollowUpRows = std::array<const PieceToStats*, 6>;
    template <NodeType nt>
    std::optional<Value> enter_node(Position& pos, PlyState* ss, NodeContext& node);
    template <NodeType nt>
    void probe_and_evaluate(Position& pos, PlyState* ss, NodeContext& node);
    template <NodeType nt>
    std::optional<Value> hash_cutoff(Position& pos, PlyState* ss, NodeContext& node);
    template <NodeType nt>
    std::optional<Value> probe_tablebases(Position& pos, PlyState* ss, NodeContext& node);
    void learn_from_eval_difference(const Position& pos, PlyState* ss, const NodeContext& node);
    template <NodeType nt>
    std::optional<Value> early_cuts(Position& pos, PlyState* ss, NodeContext& node);
    template <NodeType nt>
    std::optional<Value> probcut(Position& pos, PlyState* ss, NodeContext& node);
    template <NodeType nt>
    bool prune_move(const Position& pos, PlyState* ss, NodeContext& node, const MoveContext& mv, MoveOrderer& mp,
                    const FollowUpRows& followUps, const PieceToStats& pawnHistory);
    template <NodeType nt>
    std::optional<Value> extend_move(Position& pos, PlyState* ss, NodeContext& node, MoveContext& mv);
    template <NodeType nt>
    void adjust_reduction(PlyState* ss, const NodeContext& node, MoveContext& mv, const FollowUpRows& followUps);
    template <NodeType nt>
    Value exit_node(Position& pos, PlyState* ss, NodeContext& node, Move bestMove, int moveCount,
                    const Move* quietsTried, int quietCount, const Move* capturesTried, int captureCount,
                    PieceToStats& pawnHistory);

    Value evaluate(const Position& pos);
    void make_move(Position& pos, PlyState* ss, Move m, StateInfo& st, bool givesCheck, bool capture);
    void unmake_move(Position& pos, Move m);

    void reward_quiet(const Position& pos, PlyState* ss, Move m, int bonus);
    void update_follow_ups(PlyState* ss, Piece pc, Square to, int bonus);
    void update_after_node(const Position& pos, PlyState* ss, Move bestMove, Square prevSq, const Move* quiets,
                           int quietCount, const Move* captures, int captureCount, Depth depth, Move hashMove,
                           bool pvNode);
    void update_correction(const Position& pos, PlyState* ss, int bonus);
    int eval_correction_sum(const Position& pos, const PlyState* ss);

    // The steps of `iterate`.
    struct IterationState;
    PlyState* prepare_stack(Move* rootLine);
    void age_histories();
    void search_line(PlyState* ss, IterationState& it);
    void finish_line(IterationState& it, std::size_t groupStart);
    void keep_last_best(IterationState& it);
    void end_iteration(IterationState& it);
    void apply_skill(IterationState& it);

    void update_root_move(Move m, Value v, Value alpha, Value beta, int n, std::uint64_t spent, const Move* childLine);
    void restore_last_best(const std::vector<Move>& lastBestPv, Value lastBestScore);
    void add_ponder_move(RootMove& rm);

    bool stopped() const;

    // Search frame: seven sentinel records below the root.
    static constexpr int StackOffset = 7;
    PlyState stack[256];
};

// Extends a reported line through the tablebases: keeps the part that stays
// within the best tablebase rank, then follows the best-ranked moves to the
// end of the game or of the tables. A line that ends drawn sets v to 0.
void syzygy_extend_pv(const SearchConfig& config, const LimitsType& limits, Position& pos, RootMove& rootMove,
                      Value& v, std::size_t lineCount);

// A search value in the units it is shown in (see the parameter EvalScale).
Value shown_value(Value v);

// Material count of the win/draw/loss model: P=1, N=B=3, R=5, Q=9, both colours.
int wdl_material(const Position& pos);

}  // namespace Brennvik::Search
