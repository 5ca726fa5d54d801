/*
 * Turns search records into UCI text lines and hands each finished line to a printer function. The
 * formatters only build strings; install_standard_callbacks wraps them in lambdas that each hold a
 * copy of the same printer, and standard_callbacks returns that set in a fresh context. The full
 * report also reads the options map while a search runs, so the map must outlive the callbacks.
 */
#include "frontend/report.h"

#include "eval/score.h"
#include "frontend/options.h"
#include "platform/console.h"

namespace Brennvik {

std::string no_moves_line(const Search::InfoNoMoves& info) {
    return "info depth " + std::to_string(info.depth) + " score " + score_text(info.score);
}

std::string full_line(const Search::InfoFull& info, bool showWdl) {
    std::string s = "info depth " + std::to_string(info.depth) + " seldepth " + std::to_string(info.sel_depth)
                  + " multipv " + std::to_string(info.multi_pv) + " score " + score_text(info.score);
    if (!info.bound.empty())
        s += " " + info.bound;
    if (showWdl)
        s += " wdl " + info.wdl;
    s += " nodes " + std::to_string(info.nodes) + " nps " + std::to_string(info.nps) + " hashfull "
       + std::to_string(info.hashfull) + " tbhits " + std::to_string(info.tb_hits) + " time "
       + std::to_string(info.time_ms) + " pv " + info.pv;
    return s;
}

std::string current_move_line(const Search::InfoCurrentMove& info) {
    return "info depth " + std::to_string(info.depth) + " currmove " + info.curr_move + " currmovenumber "
         + std::to_string(info.curr_move_number);
}

std::string best_move_line(std::string_view bestMove, std::string_view ponderMove) {
    std::string s = "bestmove " + std::string(bestMove);
    if (!ponderMove.empty())
        s += " ponder " + std::string(ponderMove);
    return s;
}

void install_standard_callbacks(Search::SearchManager::UpdateContext& updates, const OptionsMap& options,
                                LinePrinter print) {
    // Replaced before the lambdas below copy it, since calling an empty std::function throws.
    if (!print)
        print = [](std::string_view line) { print_message(line); };

    updates.onUpdateNoMoves = [print](const Search::InfoNoMoves& info) { print(no_moves_line(info)); };
    // Holds the map by reference, so a changed option shows in the next report. The contains test
    // comes first, so a map without the option prints no wdl field instead of looking up a missing
    // name.
    updates.onUpdateFull = [print, &options](const Search::InfoFull& info) {
        const bool showWdl = options.contains("UCI_ShowWDL") && options["UCI_ShowWDL"].as_int() != 0;
        print(full_line(info, showWdl));
    };
    updates.onIter = [print](const Search::InfoCurrentMove& info) { print(current_move_line(info)); };
    updates.onBestMove = [print](std::string_view best, std::string_view ponder) {
        print(best_move_line(best, ponder));
    };
    updates.onSearchStart = [] {};
    updates.onNetworkMessage = [](std::string_view text) { emit_info_string(text); };
}

Search::SearchManager::UpdateContext standard_callbacks(const OptionsMap& options, LinePrinter print) {
    Search::SearchManager::UpdateContext updates;
    install_standard_callbacks(updates, options, std::move(print));
    return updates;
}

}  // namespace Brennvik
