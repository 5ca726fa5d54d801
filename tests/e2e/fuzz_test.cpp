// Seeded random command scripts through the engine binary: valid, near-valid and
// garbage commands, options, FENs, moves and "go" arguments. Whatever the script,
// the engine must not crash, trip a sanitizer or freeze: it answers the final
// "isready" and exits normally, or it ends on purpose with one of its fatal errors,
// having answered every "isready" before the command that ended it, with a
// message that names that command (or the file it could not read).
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/temp_dir.h"

namespace {

struct Script {
    std::string text;
    int readyBeforeFatal = 0;  // "isready" lines before the command that may end the engine
    std::string mention;       // what a fatal message must contain, when that command ends it
};

class ScriptGenerator {
public:
    ScriptGenerator(std::uint32_t seed, const std::string& dir) : rng(seed), tempDir(dir) {}

    // Commands the engine survives, then, in some scripts, one that may end it on
    // purpose (a broken FEN or move, a "go" argument that is not a number, a network
    // or position file it cannot read), then "isready".
    Script script(int commands) {
        Script s;
        for (int i = 0; i < commands; ++i) {
            const std::string c = command();
            s.readyBeforeFatal += c == "isready";
            s.text += c + "\n";
        }
        if (chance(50)) s.text += fatal_candidate(s.mention) + "\n";
        s.text += "isready\n";
        return s;
    }

private:
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
    bool chance(int percent) { return below(100) < percent; }
    template <typename T>
    const T& pick(const std::vector<T>& v) { return v[std::size_t(below(int(v.size())))]; }

    std::string number(int lo, int hi) { return std::to_string(std::uniform_int_distribution<int>(lo, hi)(rng)); }

    // A number that "go" or an option must still survive: extremes, signs, junk.
    std::string odd_number() {
        static const std::vector<std::string> odd = {
            "0", "-1", "-9223372036854775808", "9223372036854775807", "1000000000000000000",
            "18446744073709551615", "99999999999999999999", "2147483648", "-2147483649", "+5", "1e9", "x", "",
        };
        return pick(odd);
    }

    // Printable junk with the odd control or high byte; never a line end.
    std::string garbage(int maxLength) {
        std::string s;
        for (int n = below(maxLength + 1); n > 0; --n) {
            int c = chance(85) ? 32 + below(95) : below(256);
            if (c == '\n' || c == '\r') c = '?';
            s += char(c);
        }
        return s;
    }

    std::string fen(bool mayBreak) {
        static const std::vector<std::string> valid = {
            "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
            "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
            "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1",
            "4k3/8/8/3q4/8/8/8/3QK3 w - - 0 1",
            "7k/6Q1/6K1/8/8/8/8/8 b - - 0 1",
            "7k/8/6QK/8/8/8/8/8 b - - 0 1",
            "8/8/8/8/8/8/6k1/4K2R w K - 99 80",
            "rnbqkbnr/ppp1pppp/8/3pP3/8/8/PPPP1PPP/RNBQKBNR w KQkq d6 0 3",
            "bqnb1rkr/pp3ppp/3ppn2/2p5/5P2/P2P4/NPP1P1PP/BQ1BNRKR w HFhf - 2 9",
        };
        std::string f = pick(valid);
        if (!mayBreak || chance(30)) return f;
        // Near-valid: a character replaced, removed or inserted, or a field dropped.
        const std::size_t at = std::size_t(below(int(f.size())));
        switch (below(5)) {
        case 0: f[at] = pick(std::vector<char>{'\0', '\x07', '\x7f', '\xff', 'x', '9', '0', '/', ' ', 'K'}); break;
        case 1: f.erase(at, 1); break;
        case 2: f.insert(at, 1, char(32 + below(95))); break;
        case 3: f = f.substr(0, at); break;
        default: f = garbage(40); break;
        }
        return f;
    }

    std::string moves(bool mayBreak) {
        static const std::vector<std::string> valid = {
            "e2e4", "e2e4 e7e5 g1f3 b8c6", "d2d4 d7d5 c2c4 e7e6 b1c3 g8f6", "e2e4 e7e5 e1e2 e8e7 e2e1 e7e8 e1e2",
        };
        std::string m = pick(valid);
        if (mayBreak) m += " " + pick(std::vector<std::string>{"e7e5", "e1g1", "a7a8q", "0000", "e2e4x", "zz"});
        return m;
    }

    std::string go() {
        std::string g = "go";
        const int parts = below(4);
        for (int i = 0; i < parts; ++i) {
            switch (below(12)) {
            case 0: g += " depth " + number(1, 5); break;
            case 1: g += " nodes " + number(1, 4000); break;
            case 2: g += " movetime " + number(1, 60); break;
            case 3: g += " wtime " + number(0, 400) + " btime " + number(0, 400); break;
            case 4: g += " winc " + number(0, 50) + " binc " + number(0, 50); break;
            case 5: g += " movestogo " + number(-2, 40); break;
            case 6: g += " mate " + number(-1, 3); break;
            case 7: g += " infinite"; break;
            case 8: g += " ponder"; break;
            case 9: g += " perft " + number(-1, 3); break;
            case 10:
                // Extreme values keep the search unbounded or short; a value that is not a
                // number ends the process on purpose.
                if (chance(50))
                    g += " " + pick(std::vector<std::string>{"depth", "movestogo", "mate"}) + " "
                       + pick(std::vector<std::string>{"2147483647", "-2147483648", "-1"});
                else
                    g += " " + pick(std::vector<std::string>{"nodes", "movetime", "wtime", "btime", "winc", "binc"}) + " "
                       + pick(std::vector<std::string>{"-9223372036854775808", "9223372036854775807",
                                                       "1000000000000000000", "-1"});
                break;
            default:
                g += " searchmoves " + pick(std::vector<std::string>{"e2e4", "e2e4 d2d4 g1f3", "a1a8", "zz e2e4", ""});
                i = parts;
                break;
            }
        }
        return g;
    }

    std::string setoption() {
        static const std::vector<std::string> names = {
            "Hash", "Threads", "MultiPV", "Skill Level", "UCI_LimitStrength", "UCI_Elo", "Move Overhead",
            "nodestime", "Ponder", "UCI_Chess960", "UCI_ShowWDL", "Clear Hash", "EvalFile", "SyzygyPath",
            "NumaPolicy", "hash", "No Such Option",
        };
        const std::string& name = pick(names);
        std::string value;
        if (name == "Hash" || name == "hash") value = chance(70) ? number(1, 16) : odd_number();
        else if (name == "Threads") value = chance(70) ? number(1, 2) : pick(std::vector<std::string>{"0", "1025", "-1", "x"});
        else if (name == "MultiPV") value = chance(70) ? number(1, 5) : odd_number();
        else if (name == "Skill Level") value = chance(70) ? number(0, 20) : odd_number();
        else if (name == "UCI_Elo") value = chance(70) ? number(1320, 3190) : odd_number();
        else if (name == "Move Overhead") value = chance(70) ? number(0, 100) : odd_number();
        else if (name == "nodestime") value = chance(70) ? pick(std::vector<std::string>{"0", "1", "10000"}) : odd_number();
        else if (name == "EvalFile")
            value = pick(std::vector<std::string>{"", "<empty>"});
        else if (name == "SyzygyPath") value = pick(std::vector<std::string>{"<empty>", tempDir, garbage(12)});
        else if (name == "NumaPolicy") value = pick(std::vector<std::string>{"auto", "none", "system", "hardware", "0-1", garbage(8)});
        else if (name == "Clear Hash") value = "";
        else value = pick(std::vector<std::string>{"true", "false", "TRUE", "1", ""});
        std::string line = "setoption name " + name;
        if (chance(90) && name != "Clear Hash") line += " value " + value;
        return line;
    }

    std::string command() {
        switch (below(20)) {
        case 0: case 1: case 2:
            return chance(30) ? "position startpos" + (chance(60) ? " moves " + moves(false) : std::string())
                              : "position fen " + fen(false);
        case 3: case 4: case 5: case 6: return go();
        case 7: case 8: case 9: return setoption();
        case 10: return "stop";
        case 11: return pick(std::vector<std::string>{"isready", "ucinewgame", "ponderhit", "uci", "d", "flip"});
        case 12: return pick(std::vector<std::string>{"eval", "compiler", "help", "", "# note", "quitter"});
        case 13:
            return pick(std::vector<std::string>{"bench 16 1 2 current depth", "bench 8 1 500 current nodes",
                                                 "bench 16 1 1 current eval", "bench 16 1 2 current perft"});
        case 14: return garbage(30);
        default: return pick(std::vector<std::string>{"go depth 2", "go movetime 20", "stop", "isready"});
        }
    }

    // A command that may end the engine, and what its fatal message must name.
    std::string fatal_candidate(std::string& mention) {
        switch (below(5)) {
        case 0: return with_command_named("position fen " + fen(true), mention);
        case 1: return with_command_named("position startpos moves " + moves(true), mention);
        case 2:
            return with_command_named(
                go() + " " + pick(std::vector<std::string>{"depth", "depth x", "nodes -", "movetime 1e5x", "wtime"}), mention);
        case 3: {
            const std::string file =
                pick(std::vector<std::string>{"missing.nnue", tempDir, tempDir + "/junk.nnue", tempDir + "/empty.nnue"});
            mention = "The network file " + file + " was not loaded";
            return "setoption name EvalFile value " + file + "\n"
                 + pick(std::vector<std::string>{"go depth 1", "eval", "go perft 1", "isready", "bench 16 1 1 current depth"});
        }
        default: {
            const std::string source = pick(std::vector<std::string>{tempDir, "missing.fen"});
            if (chance(50)) {
                mention = "Unable to open file " + source;
                return "bench 16 1 3 " + source;
            }
            return with_command_named(pick(std::vector<std::string>{"go perft 2 depth", "go depth 3 nodes x"}), mention);
        }
        }
    }

    static std::string with_command_named(const std::string& command, std::string& mention) {
        mention = "CRITICAL ERROR: Command `" + command + "` failed.";
        return command;
    }

    std::mt19937 rng;
    std::string tempDir;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The fatal errors the engine ends with on purpose, all with exit status 1.
bool ended_on_purpose(const E2E::Result& r) {
    return r.status == 1
        && (contains(r.out, "info string CRITICAL ERROR: ") || contains(r.out, "ERROR: ")
            || contains(r.err, "Unable to open file ") || contains(r.err, "Failed to "));
}

TEST(Fuzz, RandomCommandScripts) {
    TestSupport::TempDir dir;
    { std::ofstream(dir / "junk.nnue") << "not a network at all"; }
    { std::ofstream(dir / "empty.nnue"); }
    constexpr int Scripts = 8, CommandsPerScript = 25;
    for (std::uint32_t seed = 1; seed <= Scripts; ++seed) {
        ScriptGenerator generator(seed, dir.path().string());
        const Script script = generator.script(CommandsPerScript);
        const auto r = E2E::run_engine(script.text, {}, std::chrono::seconds(60), dir.path().string());
        const std::string context = "seed " + std::to_string(seed) + ", status " + std::to_string(r.status)
                                  + "\n--- script\n" + script.text + "--- stderr\n" + r.err.substr(0, 4000)
                                  + "--- stdout tail\n" + r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
        EXPECT_FALSE(contains(r.err, "Sanitizer") || contains(r.err, "runtime error")) << context;
        int answers = 0;
        for (const auto& l : r.out_lines()) answers += l == "readyok";
        if (r.status == 0) {
            // Every "isready" of the script is answered, the last one included.
            int asked = 0;
            for (std::size_t at = 0; (at = script.text.find("isready\n", at)) != std::string::npos; ++at)
                asked += at == 0 || script.text[at - 1] == '\n';
            EXPECT_EQ(answers, asked) << context;
            continue;
        }
        // Ended on purpose: by the command that may end it, after answering what came before.
        EXPECT_TRUE(ended_on_purpose(r)) << context;
        EXPECT_FALSE(script.mention.empty()) << "an engine that survives every earlier command ended\n" << context;
        if (!script.mention.empty())
            EXPECT_TRUE(contains(r.out, script.mention) || contains(r.err, script.mention))
                << "the message must name: " << script.mention << "\n" << context;
        EXPECT_GE(answers, script.readyBeforeFatal) << context;
    }
}

}  // namespace
