// valtrean_winrate: fits the win-rate model (the display's centipawns and win,
// draw and loss chances) to games with search scores, and checks it on games
// held out of the fit.
//
//   valtrean_winrate [options] DATA...   data folders or game files
//   --pgn FILE         also a PGN file whose moves carry scores in comments
//   --player NAME      of the PGN files, only the moves of the engine NAME
//   --held-out K       every K-th game is held out of the fit (default 5)
//   --svg FILE         a plot of observed and predicted frequencies
//   --title TEXT       the plot's title
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "board/bitboard.h"
#include "board/position.h"
#include "winrate.h"

using namespace Brennvik;
using namespace Brennvik::WinRate;

namespace {

void print_model(const char* name, const Model& m) {
    std::printf("%s: a = {%.8f, %.8f, %.8f, %.8f}\n", name, m.a[0], m.a[1], m.a[2], m.a[3]);
    std::printf("%*s  b = {%.8f, %.8f, %.8f, %.8f}\n", int(std::string(name).size()), "", m.b[0], m.b[1], m.b[2], m.b[3]);
    std::printf("%*s  a, b at material 17, 30, 45, 58, 78:", int(std::string(name).size()), "");
    for (int material : {17, 30, 45, 58, 78}) std::printf("  %.1f/%.1f", m.a_of(material), m.b_of(material));
    std::printf("\n");
}

void print_buckets(const char* name, const Model& m, const std::vector<Sample>& samples) {
    std::printf("%s, held-out positions by displayed score:\n", name);
    std::printf("  %-13s %8s   %-20s   %-20s\n", "cp", "count", "observed W/D/L", "predicted W/D/L");
    for (const Bucket& b : buckets(m, samples, {-100000, -300, -150, -75, -25, 25, 75, 150, 300, 100000})) {
        char range[32];
        std::snprintf(range, sizeof range, "%s..%s", b.low < -10000 ? "" : std::to_string(b.low).c_str(),
                      b.high > 10000 ? "" : std::to_string(b.high).c_str());
        std::printf("  %-13s %8llu   %.3f/%.3f/%.3f    %.3f/%.3f/%.3f\n", range, (unsigned long long)b.count,
                    b.observed[0], b.observed[1], b.observed[2], b.predicted[0], b.predicted[1], b.predicted[2]);
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    init_bitboards();
    init_zobrist();
    init_cuckoo();
    std::vector<std::string> data, pgns;
    std::string svg, title = "Win-rate model", player;
    int heldOutEvery = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--pgn" && hasValue) pgns.push_back(argv[++i]);
        else if (arg == "--player" && hasValue) player = argv[++i];
        else if (arg == "--svg" && hasValue) svg = argv[++i];
        else if (arg == "--title" && hasValue) title = argv[++i];
        else if (arg == "--held-out" && hasValue) heldOutEvery = std::max(0, std::atoi(argv[++i]));
        else if (arg.rfind("--", 0) == 0) {
            std::cerr << "usage: valtrean_winrate [--pgn FILE] [--player NAME] [--held-out K] [--svg FILE] [--title TEXT] DATA...\n";
            return 2;
        } else data.push_back(arg);
    }
    const Model engine = engine_model();
    std::vector<Sample> fitSamples, heldOut;
    if (!data.empty())
        if (auto err = read_games(data, heldOutEvery, fitSamples, heldOut)) {
            std::cerr << *err << "\n";
            return 1;
        }
    for (const std::string& p : pgns)
        if (auto err = read_pgn(p, engine, heldOutEvery, fitSamples, heldOut, player)) {
            std::cerr << *err << "\n";
            return 1;
        }
    std::printf("positions: %zu to fit, %zu held out\n", fitSamples.size(), heldOut.size());

    Model fitted;
    if (auto err = fit(fitSamples, engine, fitted)) {
        std::cerr << *err << "\n";
        return 1;
    }
    print_model("engine model", engine);
    print_model("fitted model", fitted);
    std::printf("log-loss, fitted positions: engine model %.5f, fitted %.5f\n", log_loss(engine, fitSamples),
                log_loss(fitted, fitSamples));
    if (!heldOut.empty()) {
        std::printf("log-loss, held-out positions: engine model %.5f, fitted %.5f\n", log_loss(engine, heldOut),
                    log_loss(fitted, heldOut));
        print_buckets("engine model", engine, heldOut);
        print_buckets("fitted model", fitted, heldOut);
    }
    if (!svg.empty()) {
        std::ofstream out(svg);
        out << plot_svg(fitted, engine, heldOut.empty() ? fitSamples : heldOut, title);
        if (!out) {
            std::cerr << svg << ": write error\n";
            return 1;
        }
    }
    return 0;
}
