/*
 * Runs a UCI engine as a child process and talks to it in lines over two pipes, one to its input
 * and one from its output. start() launches the program, collects the options it offers, sends the
 * stored ones and waits until it is ready; after that, commands go out through send() and answers
 * come back through read_line(), which keeps unfinished text in pending between calls.
 * stop_process() ends the child and resets the descriptors, so an object can be started again.
 */
#include "uci_engine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

namespace Brennvik::Training {

// Taken from the monotonic clock, so a change of the system time cannot shift a deadline. The
// values are meant only for comparing with each other.
std::int64_t steady_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

namespace {

// The program path as execv needs it: names without a slash are looked up in
// PATH here, before fork, so that the child runs nothing but exec.
std::optional<std::string> resolve_program(const std::string& name) {
    if (name.empty()) return std::nullopt;
    // A name with a slash is a path and is never searched for.
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? std::optional(name) : std::nullopt;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    // The bound includes dirs.size() so that a trailing colon counts as one more, empty entry. An
    // empty entry means the current directory: "/bin:" tries /bin and then ".".
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
        const std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

// Also serves as a restart, as a running process is stopped first. timeoutMs covers the whole
// handshake, not each answer.
std::optional<std::string> UciEngine::start(std::int64_t timeoutMs) {
    stop_process();
    if (spec.argv.empty()) return "no engine command";
    const auto program = resolve_program(spec.argv[0]);
    if (!program) return spec.name + ": cannot run " + spec.argv[0];

    int in[2], out[2];
    // Close-on-exec keeps engines started by other threads from inheriting these pipes; a stray
    // copy of a write end would hide the end of file when this engine exits. The copies made by
    // dup2 do not carry the flag.
    if (pipe2(in, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]), close(in[1]);
        return std::string("pipe: ") + std::strerror(errno);
    }
    // Prepared before the fork, because the child of a threaded process must not allocate memory.
    std::vector<char*> args;
    for (std::string& a : spec.argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);

    pid = fork();
    if (pid == 0) {
        // The child: only async-signal-safe calls until exec. Its own process
        // group keeps a terminal's Ctrl-C for the match runner, which ends the
        // engines itself.
        setpgid(0, 0);
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        if (devNull >= 0) dup2(devNull, STDERR_FILENO);
        execv(program->c_str(), args.data());
        // Reached only if execv fails. _exit skips the parent's buffered output and exit handlers;
        // the parent notices the closed pipe during the handshake.
        _exit(127);
    }
    if (devNull >= 0) close(devNull);
    close(in[0]);
    // With this end left open, the parent would never see end of file from a dead engine.
    close(out[1]);
    if (pid < 0) {
        close(in[1]), close(out[0]);
        return std::string("fork: ") + std::strerror(errno);
    }
    toEngine = in[1];
    fromEngine = out[0];
    pending.clear();
    eof = false;

    const std::int64_t deadline = steady_ms() + timeoutMs;
    if (!send("uci")) return spec.name + ": cannot write to the engine";
    offered.clear();
    while (true) {
        const auto line = read_line(deadline);
        if (!line) return spec.name + (eof ? ": engine exited during the handshake" : ": no \"uciok\" in time");
        if (*line == "uciok") break;
        // Names may hold spaces: the name runs from "name " to " type ".
        const std::size_t type = line->find(" type ");
        // The prefix is 12 characters long. In "option name Hash type spin default 16", " type "
        // starts at 16, so the name is the 4 characters from 12 and the type is the first word
        // from 22.
        if (line->rfind("option name ", 0) == 0 && type != std::string::npos && type > 12) {
            std::istringstream rest(line->substr(type + 6));
            OfferedOption option{line->substr(12, type - 12), ""};
            rest >> option.type;
            offered.push_back(std::move(option));
        }
    }
    for (const auto& [name, value] : spec.options)
        if (!send("setoption name " + name + " value " + value)) return spec.name + ": cannot write to the engine";
    // The floor of 1 ms still gives the engine a moment when the handshake has used up the time.
    if (!sync(std::max<std::int64_t>(deadline - steady_ms(), 1))) return spec.name + ": no \"readyok\" in time";
    return std::nullopt;
}

void UciEngine::stop_process() {
    if (pid <= 0) return;
    // The engine is asked to quit and its input is closed; it then has about a second, 100 waits
    // of 10 ms, before it is killed. Either way it is reaped, so no zombie remains.
    send("quit");
    if (toEngine >= 0) close(toEngine);
    toEngine = -1;
    int status = 0;
    bool reaped = false;
    for (int i = 0; i < 100 && !reaped; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) reaped = true;
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!reaped) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    if (fromEngine >= 0) close(fromEngine);
    fromEngine = -1;
    pid = -1;
}

bool UciEngine::set_option(const std::string& name, const std::string& value) {
    // The value replaces an older one of that name, so repeated tuning does not lengthen the list,
    // and start() sends it again after a restart.
    const auto same = std::find_if(spec.options.begin(), spec.options.end(), [&](const auto& o) { return o.first == name; });
    if (same != spec.options.end()) same->second = value;
    else spec.options.emplace_back(name, value);
    return !running() || send("setoption name " + name + " value " + value);
}

bool UciEngine::send(const std::string& line) {
    if (toEngine < 0) return false;
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        // write may take only part of the text, so the rest is sent in further rounds.
        const ssize_t n = write(toEngine, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    return true;
}

// Lines already buffered are returned even after the deadline or the end of file. nullopt means a
// timeout, an error or a closed pipe; eof tells the last apart.
std::optional<std::string> UciEngine::read_line(std::int64_t deadlineMs) {
    while (true) {
        const std::size_t newline = pending.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        if (eof || fromEngine < 0) return std::nullopt;
        const std::int64_t left = deadlineMs - steady_ms();
        if (left <= 0) return std::nullopt;
        pollfd p{fromEngine, POLLIN, 0};
        // Waiting at most a second at a time keeps the value within int; the loop checks the
        // deadline again.
        const int ready = poll(&p, 1, int(std::min<std::int64_t>(left, 1000)));
        if (ready < 0 && errno != EINTR) return std::nullopt;
        if (ready <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(fromEngine, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            eof = true;
            continue;
        }
        pending.append(buffer, std::size_t(n));
    }
}

// UCI engines answer "isready" after handling earlier commands, so "readyok" confirms those too.
// Lines that come before it are discarded.
bool UciEngine::sync(std::int64_t timeoutMs) {
    const std::int64_t deadline = steady_ms() + timeoutMs;
    if (!send("isready")) return false;
    while (const auto line = read_line(deadline))
        if (*line == "readyok") return true;
    return false;
}

}  // namespace Brennvik::Training
