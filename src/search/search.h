// The search worker: one per search thread, holding everything the thread's
// search reads and writes besides the shared table and node histories.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "board/types.h"
#include "frontend/score.h"
#include "platform/numa.h"
#include "search/limits.h"
#include "search/timeman.h"

namespace Brennvik {

class OptionsMap;
class TranspositionTable;
class ThreadPool;
class NodeSharedHistories;

namespace Eval::NNUE {
class Network;
}
template <typename T>
class LazyNumaReplicatedSystemWide;

using NodeHistoryMap = std::map<NumaIndex, std::unique_ptr<NodeSharedHistories>>;

}  // namespace Brennvik

namespace Brennvik::Search {

// What every worker reaches beyond itself; the engine facade owns all of it
// and every worker keeps a copy. `options` and `networks` stay null until the
// facade provides them: the pool never reads them itself.
struct SharedState {
    const OptionsMap* options;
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

// The search worker. Allocated page-wise by its own thread so that a bound
// thread's worker lies on its node.
//
// PLACEHOLDER: holds the fields the thread pool and time management use; the
// history tables, root position, accumulator stack and the search itself
// arrive with the search work.
class Searcher {
public:
    Searcher(const SharedState& shared, std::unique_ptr<SearchManager> manager, std::size_t threadIndex,
             std::size_t indexOnNode, std::size_t threadsOnNode, NumaIndex replicaNode,
             NodeSharedHistories* nodeHistories);

    // The job every thread runs for a "go".
    void start_search();

    // Resets the per-thread statistics between games.
    void clear();

    bool is_main() const { return threadIndex == 0; }

    NodeSharedHistories* nodeHistories;

    LimitsType limits;
    std::size_t lineIndex = 0, lineGroupEnd = 0;
    std::atomic<std::uint64_t> nodes{0}, tablebaseHits{0}, pvChanges{0};
    int maxPlyReached = 0, nullMoveMinPly = 0;
    Value optimism[ColorCount] = {};
    RootMoves rootMoves;
    Depth iterDepth = 0;

    std::size_t threadIndex, indexOnNode, threadsOnNode;
    NumaIndex replicaNode;
    std::unique_ptr<SearchManager> manager;
    SharedState shared;
};

}  // namespace Brennvik::Search
