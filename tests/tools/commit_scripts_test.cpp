// The scripts that keep every commit's "Bench: N" line (tools/check_bench.sh,
// tools/commit_data.sh), run on small repositories made here, and the
// repository's own data folder.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "board/board_fixture.h"
#include "datafolder.h"
#include "gamefile.h"
#include "support/temp_dir.h"

using namespace Brennvik::Training;
using TestSupport::TempDir;
namespace fs = std::filesystem;

namespace {

const fs::path Source = VALTREAN_SOURCE_DIR;

// Binary mode returns the bytes unchanged; a file that cannot be opened reads as an empty string.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// `status` is the exit code, or -1 when the command did not exit normally.
struct ScriptRun {
    int status;
    std::string out;
};

// Runs a shell command line, standard output and error together.
ScriptRun shell(const std::string& command) {
    TempDir tmp;
    // The parentheses make the redirection cover a whole chain such as "cd x && y", not just its
    // last command. The path stands in single quotes, so it must not contain one itself.
    const int raw = std::system(("(" + command + ") > '" + (tmp / "out").string() + "' 2>&1").c_str());
    // std::system gives a wait status, not an exit code: on Linux an exit with 1 arrives as 256,
    // and WEXITSTATUS turns it back into 1. The output is read here while `tmp` still exists.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_text(tmp / "out")};
}

// A git repository of its own, unaffected by the user's or the system's git
// settings, with a stand-in engine whose bench counts `nodes`.
class Repo {
public:
    Repo() {
        // These variables are set in the test process itself and inherited by the shells it
        // starts, so they stay set after the Repo is gone.
        setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
        // With the configuration files out of the way git has no identity to commit under, so
        // author and committer are both given here.
        for (const char* who : {"GIT_AUTHOR", "GIT_COMMITTER"}) {
            setenv((std::string(who) + "_NAME").c_str(), "Test", 1);
            setenv((std::string(who) + "_EMAIL").c_str(), "test@example.invalid", 1);
        }
        fs::create_directories(dir / "repo" / "tools");
        EXPECT_EQ(git("init -q").status, 0);
        set_bench(1097807);
    }
    ScriptRun git(const std::string& args) const { return shell("git -C '" + root().string() + "' " + args); }
    fs::path root() const { return dir / "repo"; }
    // Beside the work tree, like the message file, so that "git add -A" does not pick it up.
    fs::path engine() const { return dir / "engine"; }
    void set_bench(long nodes) const {
        // The temporary stream closes at the end of this statement, so the script is complete
        // before anything can run it.
        std::ofstream(engine()) << "#!/bin/sh\n[ \"$1\" = bench ] || exit 2\necho 'Nodes searched  : " << nodes
                                << "' >&2\necho 'Nodes/second    : 1000' >&2\n";
        fs::permissions(engine(), fs::perms::owner_all);
    }
    void commit(const std::string& message) const {
        std::ofstream(dir / "message") << message;
        // The message goes through a file, so its newlines and quotes need no escaping. The second
        // git needs its own -C because the shell, not the first git, runs it. --allow-empty lets a
        // test commit a new message over an unchanged tree.
        const ScriptRun r = git("add -A && git -C '" + root().string() + "' commit -q --allow-empty -F '" + (dir / "message").string() + "'");
        EXPECT_EQ(r.status, 0) << r.out;
    }
    // git log adds a newline of its own after the message, which is why the expected texts below
    // end in "\n\n".
    std::string last_message() const { return git("log -1 --format=%B").out; }

private:
    TempDir dir;
};

bool have_git() { return shell("git --version").status == 0; }

ScriptRun check_bench(const Repo& repo, bool withEngine) {
    return shell("sh '" + (Source / "tools/check_bench.sh").string() + "' '" + repo.root().string() + "'" +
                 (withEngine ? " '" + repo.engine().string() + "'" : ""));
}

TEST(BenchLine, TheLastCommitMustEndWithItsBench) {
    if (!have_git()) GTEST_SKIP() << "git is not installed";
    Repo repo;
    std::ofstream(repo.root() / "a.txt") << "a\n";
    repo.commit("Search: something\n\nBench: 1097807\n\n");
    EXPECT_EQ(check_bench(repo, false).status, 0);
    const ScriptRun same = check_bench(repo, true);
    EXPECT_EQ(same.status, 0) << same.out;
    EXPECT_NE(same.out.find("counts 1097807 nodes"), std::string::npos) << same.out;

    // The engine built from the committed tree must count what the line says...
    repo.set_bench(1097808);
    const ScriptRun other = check_bench(repo, true);
    EXPECT_EQ(other.status, 1);
    EXPECT_NE(other.out.find("says Bench: 1097807, but"), std::string::npos) << other.out;
    // ...but a tree changed since is not held to the commit's count.
    std::ofstream(repo.root() / "a.txt") << "b\n";
    // The engine still counts 1097808 here; what changes the verdict is that the tracked a.txt now
    // differs from the commit.
    EXPECT_EQ(check_bench(repo, true).status, 0);

    // In turn: no Bench line, one that is not last, one without a number, one with a word after
    // the number. The first of these commits also takes in the edited a.txt; the later ones change
    // no file.
    for (const char* message : {"Data: chunk 3 (8 games, 440 positions)\n",
                                "Docs: a line\n\nBench: 1097807\nand more\n", "Bench: many\n",
                                "Bench: 1097807 nodes\n"}) {
        repo.commit(message);
        const ScriptRun r = check_bench(repo, false);
        EXPECT_EQ(r.status, 1) << message;
        EXPECT_NE(r.out.find("does not end its message with a line \"Bench: N\""), std::string::npos) << r.out;
    }
}

TEST(BenchLine, ATreeWithoutHistoryIsSkippedWithAMessage) {
    TempDir tree;  // as `git archive` unpacks a commit: files, no .git
    const ScriptRun r = shell("sh '" + (Source / "tools/check_bench.sh").string() + "' '" + tree.path().string() + "'");
    EXPECT_EQ(r.status, 77);
    EXPECT_NE(r.out.find("not a git checkout"), std::string::npos) << r.out;
}

// A manifest line for a chunk with the given counts.
std::string manifest_line(int chunk, long games, long positions) {
    // The eight columns follow the header that the test below writes. Chunk 1 with 8 games becomes
    // 000001.games with 8 * 90 = 720 plies.
    char name[16];
    std::snprintf(name, sizeof name, "%06d.games", chunk);
    return std::string(name) + "\tff09\tnn-dd251783cf55.nnue\t3\t" + std::to_string(games) + "\t" +
           std::to_string(games * 90) + "\t" + std::to_string(positions) + "\tvaltrean_datagen --data data\n";
}

TEST(CommitData, CommitsTheClosedChunksNamedWithTheirCountsAndTheBench) {
    if (!have_git()) GTEST_SKIP() << "git is not installed";
    Repo repo;
    const fs::path data = repo.root() / "data";
    fs::create_directories(data);
    // The script is run as tools/commit_data.sh from this repository's root, and copy_file carries
    // the permission bits over, so it stays executable.
    fs::copy_file(Source / "tools/commit_data.sh", repo.root() / "tools/commit_data.sh");
    const std::string chunk = read_text(Source / "tests/data/games/000001.games");
    std::string manifest = "chunk\tsha256\tnetwork\tseed\tgames\tplies\tpositions\tcommand\n" + manifest_line(1, 8, 440);
    std::ofstream(data / "MANIFEST.tsv") << manifest;
    std::ofstream(data / "000001.games") << chunk;
    std::ofstream(repo.root() / ".gitignore") << "/data/.journal\n";
    repo.commit("Data: chunk 1 (8 games, 440 positions)\n\nBench: 1097807\n");
    const auto commit_data = [&](const std::string& args) {
        // The words of `args` arrive as separate arguments, so the script has to join them again
        // for the message.
        return shell("cd '" + repo.root().string() + "' && tools/commit_data.sh --engine '" + repo.engine().string() +
                     "' " + args);
    };
    EXPECT_NE(commit_data("").out.find("no new chunk"), std::string::npos);

    // Chunks 2, 3 and 5 closed, a journal in progress beside them.
    for (const int n : {2, 3, 5}) {
        std::ofstream(data / ("00000" + std::to_string(n) + ".games")) << chunk;
        // Totals: 1000 + 1000 + 21823 = 23,823 games and 999 + 999 + 1764495 = 1,766,493
        // positions. Leaving out chunk 4 makes the message name both a range and a single chunk,
        // "2-3, 5".
        manifest += manifest_line(n, n == 5 ? 21823 : 1000, n == 5 ? 1764495 : 999);
    }
    std::ofstream(data / ".journal") << "games in progress";
    std::ofstream(data / "MANIFEST.tsv") << manifest;

    // Refused, with nothing committed: another change staged, a bench that is
    // not the last commit's, a chunk the manifest does not list yet.
    std::ofstream(repo.root() / "other.txt") << "x\n";
    ASSERT_EQ(repo.git("add other.txt").status, 0);
    const ScriptRun staged = commit_data("");
    EXPECT_EQ(staged.status, 1);
    EXPECT_NE(staged.out.find("other changes are staged"), std::string::npos) << staged.out;
    // Each refusal is undone before the next is set up, so that one cause at a time is tested.
    // --cached takes the file out of the index but leaves it on disk, hence the removal after it.
    ASSERT_EQ(repo.git("rm -q --cached other.txt").status, 0);
    fs::remove(repo.root() / "other.txt");
    repo.set_bench(5);
    const ScriptRun stale = commit_data("");
    EXPECT_EQ(stale.status, 1);
    EXPECT_NE(stale.out.find("counts 5, the last Bench: line says 1097807"), std::string::npos) << stale.out;
    repo.set_bench(1097807);
    std::ofstream(data / "000006.games") << chunk;
    const ScriptRun unlisted = commit_data("");
    EXPECT_EQ(unlisted.status, 1);
    EXPECT_NE(unlisted.out.find("data/000006.games is not in data/MANIFEST.tsv"), std::string::npos) << unlisted.out;
    fs::remove(data / "000006.games");
    EXPECT_EQ(repo.last_message(), "Data: chunk 1 (8 games, 440 positions)\n\nBench: 1097807\n\n");

    const ScriptRun done = commit_data("of generation 9 at 625 soft nodes");
    ASSERT_EQ(done.status, 0) << done.out;
    EXPECT_EQ(repo.last_message(),
              "Data: chunks 2-3, 5 (23,823 games, 1,766,493 positions of generation 9 at 625 soft nodes)\n\n"
              "Bench: 1097807\n\n");
    // The chunks and the manifest are committed; the journal is not.
    EXPECT_EQ(repo.git("status --porcelain --untracked-files=no").out, "");
    // The status call above leaves untracked files out and so would not show the journal; this
    // list of tracked names does prove it was left alone.
    EXPECT_EQ(repo.git("ls-files data").out,
              "data/000001.games\ndata/000002.games\ndata/000003.games\ndata/000005.games\ndata/MANIFEST.tsv\n");
    EXPECT_EQ(check_bench(repo, true).status, 0);

    // One chunk alone is "chunk N".
    std::ofstream(data / "000007.games") << chunk;
    std::ofstream(data / "MANIFEST.tsv", std::ios::app) << manifest_line(7, 1, 80);
    ASSERT_EQ(commit_data("").status, 0);
    EXPECT_EQ(repo.last_message(), "Data: chunk 7 (1 game, 80 positions)\n\nBench: 1097807\n\n");
}

TEST(DataFolder, TheRepositorysChunksAreThereAsTheManifestSays) {
    const fs::path data = Source / "data";
    if (!fs::exists(data / ManifestName))
        GTEST_SKIP() << data.string() << " is not in this tree (archives of the repository leave data/ out)";
    BoardTest::init_tables();
    std::vector<ChunkInfo> chunks;
    ASSERT_EQ(read_manifest(data, chunks), std::nullopt);
    ASSERT_FALSE(chunks.empty());
    for (const ChunkInfo& c : chunks) {
        std::ifstream in(data / c.file, std::ios::binary);
        // Zero-filled, so a missing or short file fails the comparison under its own name. The
        // length is passed below because the eight characters have no terminator.
        char magic[8] = {};
        in.read(magic, sizeof magic);
        EXPECT_EQ(std::string(magic, sizeof magic), "VLTGAMES") << c.file;
    }
    // The newest chunk decodes to the games the manifest counts.
    GameFile newest;
    ASSERT_EQ(read_game_file((data / chunks.back().file).string(), newest), std::nullopt);
    EXPECT_EQ(newest.games.size(), chunks.back().games) << chunks.back().file;
}

}  // namespace
