// The standard search-output callbacks: they turn the search's information
// records into UCI "info" and "bestmove" lines.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "search/search.h"
#include "search/timeman.h"

namespace Brennvik {

class OptionsMap;

// The texts of the lines, without line end.
std::string no_moves_line(const Search::InfoNoMoves& info);
std::string full_line(const Search::InfoFull& info, bool showWdl);
std::string current_move_line(const Search::InfoCurrentMove& info);
std::string best_move_line(std::string_view bestMove, std::string_view ponderMove);

// Installs the six standard callbacks. Each prints one line through `print`
// (by default under the console lock on standard output). "UCI_ShowWDL" is
// read from `options` at every full report.
using LinePrinter = std::function<void(std::string_view)>;
void install_standard_callbacks(Search::SearchManager::UpdateContext& updates, const OptionsMap& options,
                                LinePrinter print = nullptr);
Search::SearchManager::UpdateContext standard_callbacks(const OptionsMap& options, LinePrinter print = nullptr);

}  // namespace Brennvik
