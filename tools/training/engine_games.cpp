/*
 * Plays games between two UCI engine processes and turns each finished one into a scored result
 * with PGN text. play_pair starts whichever engine is not running, seats the two by colour and
 * calls play_game once for each colouring. In play_game the referee holds the game state: it
 * supplies the position and go commands and the time allowance, the engine's lines are read until
 * its bestmove, and the referee judges that reply until it has an end. Engine processes outlive a
 * game, so a move that never came must leave the engine either back in step or stopped.
 */
#include "engine_games.h"

#include <ctime>
#include <sstream>
#include <utility>
#include <vector>

#include "pgn.h"

namespace Brennvik::Training {

namespace {

// Brings an engine back to a known state after a fault: the search it may still
// run is stopped and its answer drained; an engine that does not answer is ended
// (and restarted before its next game).
void recover(UciEngine& engine) {
    if (!engine.running()) return;
    engine.send("stop");
    // One deadline covers the whole drain, so an engine that keeps printing without a bestmove
    // cannot prolong it.
    const std::int64_t deadline = steady_ms() + 2000;
    // The stopped search's bestmove has to be consumed here, or it would be read as the answer to
    // a later search. If the sync after it fails, reading goes on until the lines run out and the
    // process is ended.
    while (const auto line = engine.read_line(deadline))
        if (line->rfind("bestmove", 0) == 0 && engine.sync(2000)) return;
    engine.stop_process();
}

// stod stops at the first character it cannot use, so the consumed length is compared with the
// text's: "1.5" gives 1500, "1.5s" nothing. Empty or non-numeric text makes stod throw, which also
// gives nothing.
std::optional<std::int64_t> seconds_to_ms(const std::string& text) {
    try {
        std::size_t used = 0;
        const double v = std::stod(text, &used);
        if (used != text.size() || v < 0 || v > 1e7) return std::nullopt;
        // The cast truncates, so adding 0.5 rounds to the nearest millisecond: 1.0006 s becomes
        // 1001.1 and then 1001.
        return std::int64_t(v * 1000 + 0.5);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// The formatted text must fit in 64 bytes with its terminator; strftime leaves the buffer's
// contents unspecified when it does not.
std::string utc_now(const char* format) {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, format, &tm);
    return text;
}

PlayedGame play_game(UciEngine* players[2], const int engineOf[2], const std::string& fen, const GameSetup& setup,
                     std::uint64_t round, const std::atomic<bool>& interrupted) {
    PlayedGame game;
    Referee referee(fen, setup.rules);
    std::vector<std::string> comments;  // each played move's score, depth and time

    for (Color side : {White, Black})
        if (!players[side]->send("ucinewgame") || !players[side]->sync(setup.startTimeoutMs)) referee.abandon(side);

    while (!referee.end()) {
        // The flag is looked at between moves only, so a running search is waited for. An aborted
        // game keeps its default outcome, a draw, which must not be counted.
        if (interrupted) {
            game.aborted = true;
            return game;
        }
        UciEngine& engine = *players[referee.side_to_move()];
        const std::int64_t start = steady_ms();
        const std::int64_t deadline = start + referee.time_allowed_ms();
        EngineReply reply;
        SearchReport report;
        if (engine.send(referee.position_command()) && engine.send(referee.go_command())) {
            // The extra millisecond makes a timeout measure as past the allowance: with 1000 ms
            // allowed, reading gives up at 1001.
            while (const auto line = engine.read_line(deadline + 1)) {
                if (line->rfind("bestmove", 0) == 0) {
                    std::istringstream words(*line);
                    std::string word, text;
                    // Only the second word is kept, so "bestmove e2e4 ponder e7e5" gives e2e4. A
                    // bare "bestmove" gives empty text, which still counts as a reply and goes to
                    // the referee.
                    words >> word >> text;
                    reply.bestmove = text;
                    break;
                }
                reply.score = info_score(*line, reply.score);
                read_report(*line, report);
            }
        }
        reply.elapsedMs = steady_ms() - start;
        reply.exited = !reply.bestmove && (engine.closed() || !engine.running());
        // Comparing the move count before and after judging shows whether the move was accepted,
        // which keeps comments index for index with the SAN moves.
        const std::size_t played = referee.san_moves().size();
        referee.judge(reply);
        if (referee.san_moves().size() > played) comments.push_back(move_comment(report, reply.elapsedMs));
        // An engine that gave no move is stopped, or brought back to a known state.
        if (!reply.bestmove) {
            if (reply.exited) engine.stop_process();
            else recover(engine);
        }
    }

    const GameEnd& end = *referee.end();
    game.outcome = end.outcome;
    game.reason = end.reason;
    game.termination = referee.termination();
    game.fault = referee.fault();
    // engineOf turns a colour into an engine number: in the second game it is {1, 0}, so a fault
    // by Black counts against engine 0.
    if (game.fault != Fault::None) game.faultEngine = engineOf[referee.fault_side()];

    PgnGame pgn;
    pgn.firstMoveNumber = referee.first_move_number();
    pgn.blackStarts = referee.black_starts();
    pgn.moves = referee.san_moves();
    pgn.comments = std::move(comments);
    const bool standardStart = referee.standard_start();
    pgn.result = outcome_text(game.outcome);
    pgn.comment = game.reason;
    pgn.tags = {{"Event", setup.event},
                {"Site", "?"},
                {"Date", utc_now("%Y.%m.%d")},
                {"Round", std::to_string(round)},
                {"White", players[White]->specification().name},
                {"Black", players[Black]->specification().name},
                {"Result", pgn.result}};
    // PGN readers assume the usual start position unless these tags give another, and could not
    // replay the moves without them.
    if (!standardStart) {
        if (setup.rules.chess960) pgn.tags.emplace_back("Variant", "Chess960");
        pgn.tags.emplace_back("SetUp", "1");
        pgn.tags.emplace_back("FEN", fen);
    }
    pgn.tags.emplace_back("TimeControl", setup.rules.clock ? setup.timeControlText : "-");
    pgn.tags.emplace_back("PlyCount", std::to_string(pgn.moves.size()));
    pgn.tags.emplace_back("Termination", game.termination);
    game.pgn = pgn_text(pgn);
    return game;
}

PairPlay play_pair(UciEngine (&engines)[2], const std::string& fen, const GameSetup& setup, std::uint64_t firstRound,
                   const std::atomic<bool>& interrupted,
                   const std::function<void(const PlayedGame& game, int firstPoints)>& onGame) {
    PairPlay pair;
    for (int g = 0; g < 2; ++g) {
        for (UciEngine& e : engines)
            if (!e.running())
                if (auto err = e.start(setup.startTimeoutMs)) {
                    pair.startError = std::move(err);
                    return pair;
                }
        // Game 0 of a pair: the first engine has White.
        const int engineOf[2] = {g, 1 - g};
        UciEngine* players[2] = {&engines[engineOf[White]], &engines[engineOf[Black]]};
        const PlayedGame game = play_game(players, engineOf, fen, setup, firstRound + std::uint64_t(g), interrupted);
        if (game.aborted) return pair;

        const bool firstIsWhite = g == 0;
        // A win scores 2 when the winning colour is the first engine's: in the second game a White
        // win compares true with false and gives 0, a Black win gives 2.
        const int firstPoints = game.outcome == Outcome::Draw                            ? 1
                                : (game.outcome == Outcome::WhiteWins) == firstIsWhite ? 2
                                                                                       : 0;
        pair.points += firstPoints;
        onGame(game, firstPoints);
        // The first game has already gone to onGame and into points here, so callers must look at
        // complete before using the pair's points. An interruption after the second game changes
        // nothing.
        if (interrupted && g == 0) return pair;
    }
    pair.complete = true;
    return pair;
}

// On success i is left on the last setting taken, so a caller's loop increment lands on the next
// "--" flag.
std::optional<std::string> parse_engine_flag(int argc, char* argv[], int& i, EngineSpec& spec) {
    while (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) {
        const std::string kv = argv[++i];
        const std::size_t eq = kv.find('=');
        if (eq == std::string::npos) return "engine setting without '=': " + kv;
        const std::string key = kv.substr(0, eq), value = kv.substr(eq + 1);
        // The program goes to the front wherever cmd stands, so "arg=a cmd=p" still gives {p, a}.
        if (key == "cmd") spec.argv.insert(spec.argv.begin(), value);
        else if (key == "arg") spec.argv.push_back(value);
        else if (key == "name") spec.name = value;
        else if (key.rfind("option.", 0) == 0 && key.size() > 7) spec.options.emplace_back(key.substr(7), value);
        else return "unknown engine setting: " + kv;
    }
    if (spec.argv.empty() || spec.argv[0].empty()) return "--engine needs cmd=PROGRAM";
    return std::nullopt;
}

std::optional<std::pair<std::int64_t, std::int64_t>> parse_time_control(const std::string& text) {
    // Without a plus, substr(0, npos) takes the whole text: "60" gives 60000 and 0, "60+0.5" gives
    // 60000 and 500, and "60+" is refused because the increment is empty.
    const std::size_t plus = text.find('+');
    const auto base = seconds_to_ms(text.substr(0, plus));
    const auto inc = plus == std::string::npos ? std::optional<std::int64_t>(0) : seconds_to_ms(text.substr(plus + 1));
    if (!base || !inc || *base <= 0) return std::nullopt;
    return std::pair(*base, *inc);
}

}  // namespace Brennvik::Training
