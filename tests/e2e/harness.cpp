/*
 * Starts an engine binary as a child process with pipes on its standard streams and gives tests
 * its output and exit status. There are two ways in: run_engine feeds a whole input and collects
 * everything until the engine ends, while Engine keeps the process open for a line-by-line
 * dialogue. Both go through spawn, and both run_engine and Engine::finish turn the child's end
 * into a status with wait_status. The helpers at the top choose the command from the environment
 * and adapt paths and line ends when the engine is a Windows program.
 */
#include "e2e/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace E2E {

// The environment is read once, on the first call, and the words are kept for the life of the
// process. The list is never empty, so callers may use back() as the engine file.
std::vector<std::string> engine_command() {
    static const std::vector<std::string> words = [] {
        std::vector<std::string> w;
        // Each pass appends an empty word and reads into it, so the read that fails at the end
        // leaves one empty word behind. The loop below drops it.
        if (const char* command = std::getenv("VALTREAN_E2E_ENGINE"))
            for (std::istringstream is(command); is >> w.emplace_back();) {}
        while (!w.empty() && w.back().empty()) w.pop_back();
        if (w.empty()) w.push_back(VALTREAN_BINARY);
        return w;
    }();
    return words;
}

std::string binary_path() { return engine_command().back(); }

namespace {

bool is_windows_program(const std::string& file) {
    return file.size() > 4 && file.compare(file.size() - 4, 4, ".exe") == 0;
}

// A variable that is set but empty counts as unset.
std::string from_environment(const char* name, const char* otherwise) {
    const char* value = std::getenv(name);
    return value && *value ? value : otherwise;
}

}  // namespace

bool windows_engine() { return is_windows_program(binary_path()); }

std::string expected_arch() { return from_environment("VALTREAN_E2E_ARCH", VALTREAN_EXPECTED_ARCH); }
std::string expected_settings() { return from_environment("VALTREAN_E2E_SETTINGS", VALTREAN_EXPECTED_SETTINGS); }

std::string engine_path(const std::filesystem::path& dir, const std::string& name) {
    return dir.string() + (windows_engine() ? "\\" : "/") + name;
}

// For a Windows engine the path is made absolute and put on drive Z:, so /tmp/a.epd becomes
// Z:\tmp\a.epd.
std::string native_path(const std::filesystem::path& path) {
    if (!windows_engine()) return path.string();
    std::string text = "Z:" + std::filesystem::absolute(path).string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

char path_list_separator() { return windows_engine() ? ';' : ':'; }

// Only the carriage return of each pair is erased: "a\r\nb" matches at 1 and becomes "a\nb".
// Output of other engines is left as it is, so a stray carriage return there stays visible to the
// tests.
std::string unix_line_ends(std::string text) {
    if (windows_engine()) {
        std::string::size_type at = 0;
        while ((at = text.find("\r\n", at)) != std::string::npos) text.erase(at, 1);
    }
    return text;
}

std::string test_data(const std::string& name) { return std::string(VALTREAN_TEST_DATA) + "/" + name; }

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Matches whole words only: for key "nodes", "depth 12 nodes 40" gives "40". A missing key, or one
// that ends the line, gives an empty string.
std::string word_after(const std::string& line, const std::string& key) {
    std::istringstream is(line);
    for (std::string w; is >> w;)
        if (w == key && is >> w)
            return w;
    return "";
}

// A last line without a newline still counts, and a final newline adds no empty line.
std::vector<std::string> Result::out_lines() const {
    std::vector<std::string> lines;
    std::istringstream is(out);
    for (std::string l; std::getline(is, l);) lines.push_back(l);
    return lines;
}

bool Result::out_has_line(const std::string& line) const {
    for (const auto& l : out_lines())
        if (l == line) return true;
    return false;
}

namespace {

// Returns the child's pid and hands the parent's pipe ends to the caller, who must close them.
// With a null errFd the child keeps the parent's standard error. Failures in the child before the
// engine runs show up only as exit status 127.
int spawn(const std::vector<std::string>& args, const std::string& workingDir, int& inFd, int& outFd,
          int* errFd, const std::string& binary = "", std::uint64_t addressSpaceLimit = 0) {
    // The launcher's words (such as "wine" for a Windows engine), then the
    // engine file. Another Windows program file runs under the same launcher,
    // any other file by itself.
    std::vector<std::string> command = engine_command();
    if (!binary.empty()) {
        if (is_windows_program(binary)) command.back() = binary;
        else command = {binary};
    }
    int in[2], out[2], err[2];
    // Close-on-exec, so that an engine started later does not inherit the
    // ends of this one's pipes (it would hold its input open past our close).
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || (errFd && pipe2(err, O_CLOEXEC)))
        throw std::runtime_error("pipe failed");
    const int pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The duplicates do not carry the close-on-exec flag, so these streams survive the exec
        // while the original descriptors do not.
        dup2(in[0], 0);
        dup2(out[1], 1);
        if (errFd) dup2(err[1], 2);
        close(in[0]), close(in[1]), close(out[0]), close(out[1]);
        if (errFd) close(err[0]), close(err[1]);
        // The directory changes before the exec, so a relative engine path containing a slash is
        // resolved from workingDir.
        if (!workingDir.empty() && chdir(workingDir.c_str()) != 0) _exit(127);
        // Set in the child after the fork, so the limit binds the engine and not the test process.
        if (addressSpaceLimit) {
            const rlimit limit{addressSpaceLimit, addressSpaceLimit};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
        }
        // The pointers refer to strings owned by command and args, which stay alive until the
        // exec. The list must end with a null pointer.
        std::vector<char*> argv;
        for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only if the exec failed. _exit skips the exit handlers and stream buffers copied
        // from the test process.
        _exit(127);
    }
    // The parent must drop its copies of the child's ends, or reading the output would never reach
    // end of file.
    close(in[0]), close(out[1]);
    if (errFd) close(err[1]), *errFd = err[0];
    inFd = in[1];
    outFd = out[0];
    // Writing to an engine that has already ended then fails with an error instead of killing the
    // test process.
    signal(SIGPIPE, SIG_IGN);
    return pid;
}

// Polls until the child ends and kills it once the deadline has passed. Death by a signal is
// reported as 128 plus its number, so a killed engine gives 128 + 9 = 137.
int wait_status(int pid, std::chrono::steady_clock::time_point deadline) {
    int status = 0;
    while (true) {
        const int r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        usleep(1000);
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

// Input, output and errors are served in one loop, because writing all the input first could
// deadlock: the engine may stall on a full output pipe while the test stalls on a full input pipe.
Result run_engine(const std::string& input, const std::vector<std::string>& args,
                  std::chrono::milliseconds timeout, const std::string& workingDir, const std::string& binary) {
    int inFd, outFd, errFd;
    const int pid = spawn(args, workingDir, inFd, outFd, &errFd, binary);
    const auto deadline = std::chrono::steady_clock::now() + timeout;

    Result result;
    std::size_t written = 0;
    if (input.empty()) close(inFd), inFd = -1;
    fcntl(outFd, F_SETFL, O_NONBLOCK);
    fcntl(errFd, F_SETFL, O_NONBLOCK);
    if (inFd >= 0) fcntl(inFd, F_SETFL, O_NONBLOCK);

    bool outOpen = true, errOpen = true;
    while ((outOpen || errOpen) && std::chrono::steady_clock::now() < deadline) {
        pollfd fds[3];
        int n = 0;
        if (outOpen) fds[n++] = {outFd, POLLIN, 0};
        if (errOpen) fds[n++] = {errFd, POLLIN, 0};
        if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
        // The 50 ms cap lets the loop recheck the deadline while the engine is silent.
        poll(fds, n, 50);
        char buf[65536];
        for (int i = 0; i < n; ++i) {
            if (fds[i].fd == inFd && (fds[i].revents & (POLLOUT | POLLERR | POLLHUP))) {
                const ssize_t w = write(inFd, input.data() + written, input.size() - written);
                if (w > 0) written += std::size_t(w);
                // A failed write, as when the engine quit early, counts as all written. The input
                // is closed below and the remaining output is still collected.
                if (w < 0 && errno != EAGAIN) written = input.size();
                if (written == input.size()) close(inFd), inFd = -1;
            } else if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t r = read(fds[i].fd, buf, sizeof buf);
                if (r > 0) (fds[i].fd == outFd ? result.out : result.err).append(buf, std::size_t(r));
                else if (r == 0 || errno != EAGAIN) (fds[i].fd == outFd ? outOpen : errOpen) = false;
            }
        }
    }
    if (inFd >= 0) close(inFd);
    close(outFd);
    close(errFd);
    result.out = unix_line_ends(std::move(result.out));
    result.err = unix_line_ends(std::move(result.err));
    // Shares the deadline of the loop above, so an engine still running when time is up is killed
    // here.
    result.status = wait_status(pid, deadline);
    return result;
}

Engine::Engine(const std::vector<std::string>& args, const std::string& workingDir, const std::string& binary,
               std::uint64_t addressSpaceLimit) {
    pid = spawn(args, workingDir, inFd, outFd, nullptr, binary, addressSpaceLimit);
}

Engine::~Engine() {
    if (pid > 0) {
        // End of input is "quit": let the engine release what it shares with
        // other processes before resorting to a kill.
        // Output is drained meanwhile so that it cannot block on a full pipe.
        if (inFd >= 0) close(inFd), inFd = -1;
        // Non-blocking, so the drain loop below returns when the pipe is empty and the deadline is
        // checked again.
        if (outFd >= 0) fcntl(outFd, F_SETFL, O_NONBLOCK);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (waitpid(pid, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                break;
            }
            char buf[65536];
            if (outFd >= 0) while (read(outFd, buf, sizeof buf) > 0) {}
            usleep(1000);
        }
    }
    if (inFd >= 0) close(inFd);
    if (outFd >= 0) close(outFd);
}

// A write may take only part of the text, hence the loop. It gives up silently on an error, so a
// dead engine is noticed when reading.
void Engine::send(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t w = write(inFd, text.data() + done, text.size() - done);
        if (w <= 0) break;
        done += std::size_t(w);
    }
}

// Serves buffered lines first, even past the deadline, since one read may bring several. Returns
// false on timeout, end of output or error, and an unfinished line stays in the buffer.
bool Engine::read_line(std::string& line, std::chrono::steady_clock::time_point deadline) {
    while (true) {
        const auto nl = buffer.find('\n');
        if (nl != std::string::npos) {
            line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            if (windows_engine() && !line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{outFd, POLLIN, 0};
        if (poll(&p, 1, int(left.count())) <= 0) return false;
        char buf[65536];
        const ssize_t r = read(outFd, buf, sizeof buf);
        if (r <= 0) return false;
        buffer.append(buf, std::size_t(r));
    }
}

// Every line read is recorded in lines, the matching one included. Later output is left for the
// next call, and an empty string means that no match came in time.
std::string Engine::wait_for(const std::function<bool(const std::string&)>& pred,
                             std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    while (read_line(line, deadline)) {
        lines.push_back(line);
        if (pred(line)) return line;
    }
    return "";
}

std::string Engine::wait_for_prefix(const std::string& prefix, std::chrono::milliseconds timeout) {
    return wait_for([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, timeout);
}

// Closing the input tells the engine to quit. The output is drained before waiting so that the
// engine cannot block on a full pipe, and both steps share one deadline.
int Engine::finish(std::chrono::milliseconds timeout) {
    if (inFd >= 0) close(inFd), inFd = -1;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    while (read_line(line, deadline)) lines.push_back(line);
    const int status = wait_status(pid, deadline);
    // Marks the child as reaped, so the destructor neither waits for it nor kills it.
    pid = -1;
    return status;
}

}  // namespace E2E
