/*
 * Holds three separate diagnostic aids. The log works by swapping the stream buffers of std::cin
 * and std::cout for ones that pass characters on and copy them to a file. The record functions add
 * to global tables of atomic counters, so several threads may call them at once, and
 * print_debug_stats derives rates, means, deviations and correlations from the raw sums.
 * board_display adds tablebase results to the board picture.
 */
#include "frontend/debug.h"

#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>
#include <streambuf>

#include "platform/fatal_exit.h"
#include "tablebases/tbprobe.h"

namespace Brennvik {

namespace {

// Sits between a console stream's own buffer and the log file, copying every
// character that passes through to the log with a direction prefix at line starts.
class Tie : public std::streambuf {
public:
    Tie(std::streambuf* t, std::streambuf* l) : target(t), log(l) {}

    // Tie sets up no buffer area of its own, so characters reach uflow and overflow one at a time
    // and can be logged there. underflow only peeks; logging in it would record the same character
    // twice.
    int sync() override { return log->pubsync(), target->pubsync(); }
    int underflow() override { return target->sgetc(); }
    int uflow() override { return write_log(target->sbumpc(), ">> "); }
    int overflow(int c) override { return write_log(target->sputc(char(c)), "<< "); }

    std::streambuf* target;
    std::streambuf* log;

private:
    int write_log(int c, const char* prefix);
};

// Shared by the input and output ties, so a prefix is written only when the log itself is at a
// line start. The initial line feed gives the very first character its prefix.
int lastLogged = '\n';

// End of file is handed back without being logged. An input line "uci" appears in the log as ">>
// uci"; the 3 is the length of either prefix.
int Tie::write_log(int c, const char* prefix) {
    if (c == traits_type::eof()) return c;
    if (lastLogged == '\n') log->sputn(prefix, 3);
    return lastLogged = log->sputc(char(c));
}

class Logger {
public:
    // Takes the console buffers as they are now, so it must run before any redirection. file is
    // declared ahead of the ties because its buffer is handed to them here.
    Logger() : input_tee(std::cin.rdbuf(), file.rdbuf()), output_tee(std::cout.rdbuf(), file.rdbuf()) {}

    void start(const std::string& path) {
        // The original buffers go back before the file closes, so no stream is left writing
        // through a tie to a closed log. This also lets a second start switch to another file.
        if (file.is_open()) {
            std::cout.rdbuf(output_tee.target);
            std::cin.rdbuf(input_tee.target);
            file.close();
        }
        if (path.empty()) return;

        file.open(path, std::ios::out | std::ios::trunc);
        if (!file.is_open()) {
            std::string quoted;
            // Quotes and backslashes get a backslash in front, so the quoted path stays
            // unambiguous in the message.
            for (char c : path) {
                if (c == '"' || c == '\\') quoted += '\\';
                quoted += c;
            }
            std::cerr << "Unable to open debug log file \"" << quoted << "\"" << std::endl;
            fatal_exit();
        }
        std::cin.rdbuf(&input_tee);
        std::cout.rdbuf(&output_tee);
    }

private:
    std::ofstream file;
    Tie input_tee;
    Tie output_tee;
};

Logger* logger = nullptr;

using Counter = std::atomic<std::int64_t>;

struct HitSlot { Counter total{0}, hits{0}; };
struct MeanSlot { Counter count{0}, sum{0}; };
struct DeviationSlot { Counter count{0}, sum{0}, sum_of_squares{0}; };
// The starting limits are the far ends of the range, so the first recorded value becomes both
// maximum and minimum.
struct ExtremeSlot {
    Counter count{0};
    Counter max{std::numeric_limits<std::int64_t>::min()};
    Counter min{std::numeric_limits<std::int64_t>::max()};
};
struct CorrelationSlot { Counter count{0}, sum_x{0}, sum_x_squared{0}, sum_y{0}, sum_y_squared{0}, sum_xy{0}; };

// Callers must pass a slot from 0 to 31; the record functions index the arrays directly.
constexpr int SlotCount = 32;
std::array<HitSlot, SlotCount> hitSlots;
std::array<MeanSlot, SlotCount> meanSlots;
std::array<DeviationSlot, SlotCount> deviationSlots;
std::array<ExtremeSlot, SlotCount> extremeSlots;
std::array<CorrelationSlot, SlotCount> correlationSlots;

// Root of the mean square minus the squared mean: the values 2 and 4 give 20/2 - 3*3 = 1. The
// count must not be zero, which the callers test first.
double deviation(double sumSq, double sum, double count) {
    return std::sqrt(sumSq / count - (sum / count) * (sum / count));
}

}  // namespace

// The logger is created on first use and never deleted, so the exit handler is what restores the
// console buffers and closes the file.
void set_debug_log(const std::string& path) {
    if (!logger) {
        logger = new Logger();
        std::atexit([] { set_debug_log(""); });
    }
    logger->start(path);
}

void record_hit(bool condition, int slot) {
    ++hitSlots[slot].total;
    if (condition) ++hitSlots[slot].hits;
}

void record_mean(std::int64_t value, int slot) {
    ++meanSlots[slot].count;
    meanSlots[slot].sum += value;
}

void record_deviation(std::int64_t value, int slot) {
    ++deviationSlots[slot].count;
    deviationSlots[slot].sum += value;
    deviationSlots[slot].sum_of_squares += value * value;
}

void record_extremes(std::int64_t value, int slot) {
    auto& s = extremeSlots[slot];
    ++s.count;
    // A failed exchange reloads current, so the loop ends either when this value is stored or when
    // another thread has stored one at least as large.
    std::int64_t current = s.max.load();
    while (value > current && !s.max.compare_exchange_weak(current, value)) {}
    current = s.min.load();
    while (value < current && !s.min.compare_exchange_weak(current, value)) {}
}

void record_correlation(std::int64_t x, std::int64_t y, int slot) {
    auto& s = correlationSlots[slot];
    ++s.count;
    s.sum_x += x;
    s.sum_x_squared += x * x;
    s.sum_y += y;
    s.sum_y_squared += y * y;
    s.sum_xy += x * y;
}

// Skipping slots with a zero count also keeps the divisions below away from zero counts.
void print_debug_stats() {
    for (int i = 0; i < SlotCount; ++i)
        if (const auto& s = hitSlots[i]; s.total)
            std::cerr << "Hit #" << i << ": Total " << s.total << " Hits " << s.hits << " Hit Rate (%) "
                      << 100.0 * double(s.hits) / double(s.total) << std::endl;
    for (int i = 0; i < SlotCount; ++i)
        if (const auto& s = meanSlots[i]; s.count)
            std::cerr << "Mean #" << i << ": Total " << s.count << " Mean " << double(s.sum) / double(s.count)
                      << std::endl;
    for (int i = 0; i < SlotCount; ++i)
        if (const auto& s = deviationSlots[i]; s.count)
            std::cerr << "Stdev #" << i << ": Total " << s.count << " Stdev "
                      << deviation(double(s.sum_of_squares), double(s.sum), double(s.count)) << std::endl;
    for (int i = 0; i < SlotCount; ++i)
        if (const auto& s = extremeSlots[i]; s.count)
            std::cerr << "Extremity #" << i << ": Total " << s.count << " Min " << s.min << " Max " << s.max
                      << std::endl;
    for (int i = 0; i < SlotCount; ++i)
        if (const auto& s = correlationSlots[i]; s.count) {
            const double n = double(s.count);
            // Covariance divided by the product of both deviations. The pairs (1,2) and (2,4) give
            // (5 - 3*1.5) / (0.5*1) = 1.
            const double coefficient =
                (double(s.sum_xy) / n - (double(s.sum_y) / n) * (double(s.sum_x) / n)) /
                (deviation(double(s.sum_x_squared), double(s.sum_x), n) *
                 deviation(double(s.sum_y_squared), double(s.sum_y), n));
            std::cerr << "Correl. #" << i << ": Total " << s.count << " Coefficient " << coefficient << std::endl;
        }
}

std::string board_display(const Position& pos) {
    std::ostringstream os;
    os << pos.display();
    if (popcount(pos.pieces()) <= Tablebases::largest_tablebase() && !pos.castling_rights()) {
        // The probes make moves: they work on a copy set from the FEN.
        StateInfo copyState;
        Position p;
        (void)p.set(pos.fen(), pos.is_chess960(), &copyState);
        Tablebases::ProbeStatus wdlStatus = Tablebases::ProbeOk, dtzStatus;
        const int wdl = Tablebases::probe_wdl(p, &wdlStatus);
        const int dtz = Tablebases::probe_dtz(p, &dtzStatus);
        os << "\nTablebases WDL: " << std::setw(4) << wdl << " (" << int(wdlStatus) << ")"
           << "\nTablebases DTZ: " << std::setw(4) << dtz << " (" << int(dtzStatus) << ")";
    }
    return os.str();
}

}  // namespace Brennvik
