// Thread binding and network copies shared between engine processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace fs = std::filesystem;

namespace {

// A hard link of the engine under a path of its own: its shared copies carry
// their own program path hash, so they can meet neither a real engine's nor
// those of tests running at the same time.
class PrivateEngineBinary {
public:
    PrivateEngineBinary() {
        static std::atomic<int> counter{0};
        const fs::path engine = E2E::binary_path();
        dir = engine.parent_path() / ("shared-copy-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(dir);
        fs::create_directories(dir);
        file = dir / (E2E::windows_engine() ? "valtrean.exe" : "valtrean");
        std::error_code ec;
        fs::create_hard_link(engine, file, ec);
        if (ec) fs::copy_file(engine, file);
    }
    ~PrivateEngineBinary() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    std::string path() const { return file.string(); }

private:
    fs::path dir, file;
};

// The shared network copy an engine maps: "/dev/shm/bv_..." and its inode.
struct Mapping {
    std::string file;
    std::string inode;
};

Mapping shared_mapping(int pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        const auto at = line.find("/dev/shm/bv_");
        if (at == std::string::npos) continue;
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode;
        fields >> range >> perms >> offset >> device >> inode;
        return {line.substr(at), inode};
    }
    return {};
}

// The largest amount of anonymous (private, written) memory in any one
// mapping of the process, in KiB: a private network copy is one mapping of
// about 130 MiB.
std::size_t largest_anonymous_mapping_kib(int pid) {
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::size_t largest = 0;
    for (std::string line; std::getline(smaps, line);)
        if (line.rfind("Anonymous:", 0) == 0) largest = std::max<std::size_t>(largest, std::stoul(line.substr(10)));
    return largest;
}

std::string replica_line(E2E::Engine& engine) {
    engine.send("eval");
    return engine.wait_for_prefix("info string Network replica 1:");
}

// Room for a few network copies in shared memory (container defaults are often
// far smaller; the engine then falls back to private copies). Windows backs
// them by its paging file.
bool shared_memory_has_room() {
    if (E2E::windows_engine()) return true;
    struct statvfs fs {};
    return statvfs("/dev/shm", &fs) == 0 && std::uint64_t(fs.f_bavail) * fs.f_frsize > (std::uint64_t(512) << 20);
}

void wait_ready(E2E::Engine& engine) {
    engine.send("isready");
    ASSERT_EQ(engine.wait_for_prefix("readyok"), "readyok");
}

TEST(SharedNetwork, TwoEnginesShareOneCopy) {
    if (!shared_memory_has_room()) GTEST_SKIP() << "too little shared memory";
    PrivateEngineBinary binary;
    E2E::Engine first({}, "", binary.path());
    ASSERT_EQ(replica_line(first), "info string Network replica 1: Shared memory.");
    E2E::Engine second({}, "", binary.path());
    ASSERT_EQ(replica_line(second), "info string Network replica 1: Shared memory.");

    if (E2E::windows_engine()) {
        // The system keeps the mapping out of sight; it goes with its last
        // user, and the next engine makes it again.
        first.send("quit");
        EXPECT_EQ(first.finish(), 0);
        second.send("quit");
        EXPECT_EQ(second.finish(), 0);
        E2E::Engine third({}, "", binary.path());
        EXPECT_EQ(replica_line(third), "info string Network replica 1: Shared memory.");
        third.send("quit");
        EXPECT_EQ(third.finish(), 0);
        return;
    }

    const Mapping a = shared_mapping(first.process_id()), b = shared_mapping(second.process_id());
    ASSERT_FALSE(a.file.empty());
    EXPECT_EQ(a.file, b.file);
    EXPECT_EQ(a.inode, b.inode);  // one object, not two of the same name
    struct stat st {};
    ASSERT_EQ(stat(a.file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_GT(st.st_size, 120 << 20);

    // The second engine holds no private network copy of its own.
    EXPECT_LT(largest_anonymous_mapping_kib(second.process_id()), 64u << 10);

    // The copy goes with its last user.
    first.send("quit");
    EXPECT_EQ(first.finish(), 0);
    EXPECT_TRUE(fs::exists(a.file));
    second.send("quit");
    EXPECT_EQ(second.finish(), 0);
    EXPECT_FALSE(fs::exists(a.file));
}

TEST(SharedNetwork, AStartingEngineRemovesCopiesOfKilledEngines) {
    if (!shared_memory_has_room()) GTEST_SKIP() << "too little shared memory";
    PrivateEngineBinary binary;
    E2E::Engine killed({}, "", binary.path());
    ASSERT_EQ(replica_line(killed), "info string Network replica 1: Shared memory.");
    if (E2E::windows_engine()) {
        // The system closes a killed engine's handles: the next engine shares
        // again, whatever the killed one left in the mapping or its mutex.
        kill(killed.process_id(), SIGKILL);
        killed.finish();
        E2E::Engine next({}, "", binary.path());
        EXPECT_EQ(replica_line(next), "info string Network replica 1: Shared memory.");
        next.send("quit");
        EXPECT_EQ(next.finish(), 0);
        return;
    }
    const Mapping old = shared_mapping(killed.process_id());
    ASSERT_FALSE(old.file.empty());
    kill(killed.process_id(), SIGKILL);
    killed.finish();
    ASSERT_TRUE(fs::exists(old.file));  // nobody removed it

    // "bv_<content>$<program>$<node>": plant a copy of this program for
    // another network, and one of another program.
    const std::string name = fs::path(old.file).filename().string();
    const std::string program = name.substr(name.find('$') + 1, name.rfind('$') - name.find('$') - 1);
    const std::string otherNetwork = "/bv_1$" + program + "$2";
    const std::string otherProgram = "/bv_1$" + program + "0$2";
    for (const std::string& n : {otherNetwork, otherProgram}) {
        const int fd = shm_open(n.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0) << n;
        close(fd);
    }

    E2E::Engine next({}, "", binary.path());
    wait_ready(next);
    EXPECT_FALSE(fs::exists("/dev/shm" + otherNetwork));
    EXPECT_TRUE(fs::exists("/dev/shm" + otherProgram));
    shm_unlink(otherProgram.c_str());
    // The killed engine's copy was replaced by a fresh one of the same name.
    const Mapping now = shared_mapping(next.process_id());
    EXPECT_EQ(now.file, old.file);
    EXPECT_NE(now.inode, old.inode);
    next.send("quit");
    EXPECT_EQ(next.finish(), 0);
    EXPECT_FALSE(fs::exists(old.file));
}

// "/dev/shm/bv_<content>$<program>$<node>": the program part.
std::string program_of(const std::string& objectFile) {
    const std::string name = fs::path(objectFile).filename().string();
    return name.substr(name.find('$') + 1, name.rfind('$') - name.find('$') - 1);
}

// The shared copies in /dev/shm of the program with this path hash.
std::vector<std::string> copies_of(const std::string& program) {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator("/dev/shm")) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("bv_", 0) == 0 && name.find("$" + program + "$") != std::string::npos)
            files.push_back(entry.path().string());
    }
    return files;
}

std::vector<int> allowed_cpus() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    sched_getaffinity(0, sizeof(mask), &mask);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &mask)) cpus.push_back(c);
    return cpus;
}

// One way each to end the engine with a fatal error once it holds its network
// copy, and what it says on the way out.
struct FatalExit {
    std::string what;
    std::string input;
    std::string message;  // on standard output or standard error
};

std::vector<FatalExit> fatal_exits(const fs::path& folder) {
    {
        // A table of a size no table file has.
        std::ofstream(folder / "KRvK.rtbw", std::ios::binary) << std::string(1000, '\0');
    }
    // The folder as the engine under test takes and writes it.
    const fs::path dir = E2E::native_path(folder);
    std::vector<FatalExit> exits = {
        {"invalid FEN", "position fen xx\n", "info string CRITICAL ERROR: Command `position fen xx` failed."},
        {"illegal move", "position startpos moves e2e5\n", "info string CRITICAL ERROR: Command `position startpos"},
        {"network missing at go",
         "setoption name EvalFile value " + E2E::engine_path(dir, "missing.nnue") + "\ngo depth 1\n",
         "ERROR: The engine will be terminated now."},
        // Found by the search threads past the capture of the knight; the
        // next "setoption" waits for the search, so the input does not end it.
        {"corrupt tablebase", "setoption name SyzygyPath value " + dir.string()
             + "\nsetoption name Threads value 2\nposition fen 8/8/8/n7/8/2k5/8/R3K3 w - - 0 1\ngo depth 6\n"
               "setoption name MultiPV value 1\n",
         "Corrupt tablebase file " + E2E::engine_path(dir, "KRvK.rtbw")},
        {"debug log not writable",
         "setoption name Debug Log File value " + E2E::engine_path(E2E::engine_path(dir, "no-dir"), "log.txt") + "\n",
         "Unable to open debug log file"},
        {"benchmark file missing", "bench 16 1 1 " + E2E::engine_path(dir, "missing.fen") + " depth\n",
         "Unable to open file"},
    };
    // Two nodes on one physical node use one copy twice.
    if (const auto cpus = allowed_cpus(); cpus.size() >= 2)
        exits.push_back({"invalid FEN with two nodes",
                         "setoption name NumaPolicy value " + std::to_string(cpus[0]) + ":" + std::to_string(cpus[1])
                             + "\nsetoption name Threads value 2\nposition fen xx\n",
                         "info string CRITICAL ERROR: Command `position fen xx` failed."});
    return exits;
}

bool has_message(const E2E::Result& r, const std::string& message) {
    return r.out.find(message) != std::string::npos || r.err.find(message) != std::string::npos;
}

TEST(SharedNetwork, FatalExitsLeaveNoCopyBehind) {
    if (!shared_memory_has_room()) GTEST_SKIP() << "too little shared memory";
    PrivateEngineBinary binary;
    const fs::path dir = fs::temp_directory_path() / ("valtrean-fatal-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const auto exits = fatal_exits(dir);

    // With another engine holding the copy, it stays as it is.
    auto holder = std::make_unique<E2E::Engine>(std::vector<std::string>{}, "", binary.path());
    ASSERT_EQ(replica_line(*holder), "info string Network replica 1: Shared memory.");
    if (E2E::windows_engine()) {
        // The system removes what a process held however it ends: only the
        // exits and their messages are seen, and the holder's copy stays.
        for (const FatalExit& e : exits) {
            const auto r = E2E::run_engine(e.input, {}, std::chrono::seconds(60), "", binary.path());
            EXPECT_EQ(r.status, 1) << e.what;
            EXPECT_TRUE(has_message(r, e.message)) << e.what << "\n" << r.out << r.err;
        }
        EXPECT_EQ(replica_line(*holder), "info string Network replica 1: Shared memory.");
        holder->send("quit");
        EXPECT_EQ(holder->finish(), 0);
        fs::remove_all(dir);
        return;
    }
    const Mapping held = shared_mapping(holder->process_id());
    ASSERT_FALSE(held.file.empty());
    const std::string program = program_of(held.file);
    for (const FatalExit& e : exits) {
        const auto r = E2E::run_engine(e.input, {}, std::chrono::seconds(60), "", binary.path());
        EXPECT_EQ(r.status, 1) << e.what;
        EXPECT_TRUE(has_message(r, e.message)) << e.what << "\n" << r.out << r.err;
        EXPECT_EQ(copies_of(program), std::vector<std::string>{held.file}) << e.what;
    }
    EXPECT_EQ(shared_mapping(holder->process_id()).inode, held.inode);
    EXPECT_EQ(replica_line(*holder), "info string Network replica 1: Shared memory.");
    holder->send("quit");
    EXPECT_EQ(holder->finish(), 0);
    holder.reset();
    ASSERT_TRUE(copies_of(program).empty());

    // The only user removes its copy on the way out.
    for (const FatalExit& e : exits) {
        const auto r = E2E::run_engine(e.input, {}, std::chrono::seconds(60), "", binary.path());
        EXPECT_EQ(r.status, 1) << e.what;
        EXPECT_TRUE(has_message(r, e.message)) << e.what << "\n" << r.out << r.err;
        EXPECT_EQ(copies_of(program), std::vector<std::string>{}) << e.what;
        // Should one be left, no engine of this binary runs to hold it.
        for (const std::string& file : copies_of(program)) fs::remove(file);
    }
    fs::remove_all(dir);
}

// "Cpus_allowed_list" of every thread of the process.
std::vector<std::string> thread_cpu_lists(int pid) {
    std::vector<std::string> lists;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("Cpus_allowed_list:", 0) == 0) {
                std::istringstream value(line.substr(18));
                std::string list;
                value >> list;
                lists.push_back(list);
            }
    }
    return lists;
}

TEST(NumaBinding, ThreadsArePinnedToTheirNodes) {
    const auto cpus = allowed_cpus();
    if (cpus.size() < 2) GTEST_SKIP() << "needs two processors";
    const std::string a = std::to_string(cpus[0]), b = std::to_string(cpus[1]);

    E2E::Engine engine;
    engine.send("setoption name NumaPolicy value " + a + ":" + b);
    EXPECT_EQ(engine.wait_for_prefix("info string Available processors"),
              "info string Available processors: " + a + ":" + b);
    EXPECT_EQ(engine.wait_for_prefix("info string Using"),
              "info string Using 1 thread with NUMA node thread binding: 1/1:0/1");
    engine.send("setoption name Threads value 2");
    EXPECT_EQ(engine.wait_for_prefix("info string Using"),
              "info string Using 2 threads with NUMA node thread binding: 1/1:1/1");
    wait_ready(engine);

    // One search thread on each processor; the command loop stays free.
    const auto lists = thread_cpu_lists(engine.process_id());
    EXPECT_EQ(std::count(lists.begin(), lists.end(), a), 1) << ::testing::PrintToString(lists);
    EXPECT_EQ(std::count(lists.begin(), lists.end(), b), 1) << ::testing::PrintToString(lists);
    EXPECT_GE(lists.size(), 3u);

    // "go" repeats both lines, and each node has its network replica.
    engine.send("go depth 2");
    EXPECT_EQ(engine.wait_for_prefix("info string Using"),
              "info string Using 2 threads with NUMA node thread binding: 1/1:1/1");
    EXPECT_NE(engine.wait_for_prefix("info string Network replica 2:"), "");
    EXPECT_NE(engine.wait_for_prefix("bestmove"), "");

    // Policy "none": one node, no binding.
    engine.send("setoption name NumaPolicy value none");
    EXPECT_EQ(engine.wait_for_prefix("info string Using"), "info string Using 2 threads");
    wait_ready(engine);
    for (const auto& list : thread_cpu_lists(engine.process_id())) {
        EXPECT_NE(list, a);
        EXPECT_NE(list, b);
    }
}

TEST(NumaBinding, SystemPolicyBindsEvenOneThread) {
    const auto cpus = allowed_cpus();
    // Wine hands a Windows program every processor as its affinity whatever the
    // Linux affinity is (taskset), and then refuses to pin a thread beyond the
    // latter: the program sees a machine that is not the one it runs on.
    if (E2E::windows_engine() && cpus.size() < std::size_t(sysconf(_SC_NPROCESSORS_ONLN)))
        GTEST_SKIP() << "a Windows program under Wine with a narrowed Linux affinity";
    const auto r = E2E::run_engine("setoption name NumaPolicy value system\n");
    const auto lines = r.out_lines();
    ASSERT_GE(lines.size(), 3u);
    // One node of every allowed processor unless the machine has several
    // nodes or level-3 bundles; then the text lists a count per node.
    EXPECT_EQ(lines[2].rfind("info string Using 1 thread with NUMA node thread binding: ", 0), 0u) << lines[2];
    if (lines[1].find(':') == std::string::npos)
        EXPECT_EQ(lines[2], "info string Using 1 thread with NUMA node thread binding: 1/" + std::to_string(cpus.size()));
}

}  // namespace
