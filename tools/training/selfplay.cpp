#include "selfplay.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "board/movegen.h"
#include "eval/score.h"
#include "tablebases/tbprobe.h"

namespace Brennvik::Training {

std::optional<GameEnd> tablebase_end(const Position& pos, const std::string& syzygyPath) {
    if (syzygyPath.empty() || pos.castling_rights() || popcount(pos.pieces()) > Tablebases::largest_tablebase())
        return std::nullopt;
    // The probe makes and unmakes moves; a copy leaves the game's position alone.
    Position probed = pos;
    Tablebases::ProbeStatus status = Tablebases::ProbeOk;
    const Tablebases::WdlScore wdl = Tablebases::probe_wdl(probed, &status);
    if (status == Tablebases::ProbeFailed) return std::nullopt;
    // Cursed wins and blessed losses are draws under the fifty-move rule.
    if (wdl == Tablebases::WdlWin || wdl == Tablebases::WdlLoss) {
        const bool moverWins = wdl == Tablebases::WdlWin;
        const bool whiteWins = (pos.side_to_move() == White) == moverWins;
        return GameEnd{whiteWins ? Outcome::WhiteWins : Outcome::BlackWins,
                       whiteWins ? "White wins by tablebase" : "Black wins by tablebase"};
    }
    return GameEnd{Outcome::Draw, "Draw by tablebase"};
}

SelfPlayer::SelfPlayer(const Eval::NNUE::NetworkReplicas& networks, const SelfPlayConfig& cfg)
    : config(cfg), shared{pool, tt, histories, &networks} {
    if (!config.hardNodes) config.hardNodes = config.softNodes * 10;
    // Stop at the end of the first iteration that reached the soft limit; the
    // search's own node limit only cuts iterations that run far beyond it.
    updates.onUpdateFull = [this](const Search::InfoFull& info) {
        if (info.multi_pv == 1 && info.bound.empty() && info.nodes >= softLimit) pool.stop = true;
    };
    pool.set(numa, shared, updates, 1, "none");
    tt.resize(config.hashMiB, pool);
}

SelfPlayer::~SelfPlayer() = default;

void SelfPlayer::new_game() {
    tt.clear(pool);
    pool.clear();
}

SelfPlayer::SearchResult SelfPlayer::search(const Position& pos, std::uint64_t softNodes) {
    // The pool copies the current state record, whose links lead back through the
    // caller's game states for repetitions; those stay put during the search.
    auto states = std::make_unique<std::deque<StateInfo>>(1, *pos.state());
    Search::LimitsType limits;
    limits.nodes = std::max(config.hardNodes, softNodes);
    limits.start_time = now_ms();
    softLimit = softNodes;
    pool.start_thinking(searchConfig, pos, std::move(states), limits);
    pool.main()->wait_until_idle();

    const Search::Searcher& worker = pool.worker(0);
    SearchResult result;
    if (!worker.rootMoves.empty()) {
        result.best = worker.rootMoves[0].pv[0];
        // In the network's units, as the engine shows it: the search's own values
        // carry EvalScale, and the games train the next network.
        result.score = Search::shown_value(worker.rootMoves[0].value);
    }
    result.nodes = pool.total_nodes();
    return result;
}

namespace {

// The score of a move in UCI centipawns from White's view, mates as +-MateCp.
int white_cp(const Position& pos, Value v) {
    int cp = is_decisive(v) ? (v > 0 ? AdjudicationRules::MateCp : -AdjudicationRules::MateCp)
                            : to_centipawns(v, Search::wdl_material(pos));
    return pos.side_to_move() == White ? cp : -cp;
}

}  // namespace

std::optional<GameStats> SelfPlayer::play(std::uint64_t seed, const std::atomic<bool>& stop,
                                          Game& game) {
    Random rng(seed);
    GameStats stats;
    const std::int64_t start = now_ms();

    // The opening: random plies, kept only when a short search finds it balanced enough.
    Opening opening;
    while (true) {
        if (stop) return std::nullopt;
        opening = random_opening(rng, config.randomPlies, config.chess960Share);
        new_game();
        std::deque<StateInfo> states(1);
        Position pos;
        pos.set(opening.fen, opening.chess960, &states.back());
        const SearchResult probe = search(pos, config.softNodes);
        stats.nodes += probe.nodes;
        if (std::abs(white_cp(pos, probe.score)) <= config.openingMaxCp) break;
    }

    new_game();
    std::deque<StateInfo> states(1);
    Position pos;
    pos.set(opening.fen, opening.chess960, &states.back());

    game = Game{opening.fen, opening.chess960, Outcome::Draw, {}};
    Adjudicator adjudicator(config.adjudication);
    std::optional<GameEnd> end;

    while (!(end = rules_end(pos)) && !(end = tablebase_end(pos, config.syzygyPath))) {
        if (stop) return std::nullopt;
        const SearchResult r = search(pos, config.softNodes);
        stats.nodes += r.nodes;
        if (!r.best) break;  // cannot happen: rules_end saw a legal move

        game.plies.push_back({r.best, r.score});

        const int fullMove = (pos.game_ply() - (pos.side_to_move() == Black)) / 2 + 1;
        end = adjudicator.add(white_cp(pos, r.score), fullMove);
        if (end) break;

        states.emplace_back();
        pos.make_move(r.best, states.back());
        ++stats.plies;
    }

    stats.outcome = end ? end->outcome : Outcome::Draw;
    stats.reason = end ? end->reason : "no move";
    game.outcome = stats.outcome;
    stats.searchMs = now_ms() - start;
    return stats;
}

}  // namespace Brennvik::Training
