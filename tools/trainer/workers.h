// The trainer's worker threads: started once and kept waiting between jobs,
// so that the phases of every batch (the forward and backward passes, the
// row updates, the layer stacks) start without creating threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace Brennvik::Trainer {

class WorkerPool {
public:
    WorkerPool() = default;
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs job(t) for t = 0..threads-1, job(0) on the calling thread and the
    // others on workers (started when first needed), and returns when all are
    // done. A call from inside a job runs its parts one after the other on
    // that thread. An exception from job(0) is rethrown once the workers'
    // parts are done; a worker's part must not throw.
    void run(int threads, const std::function<void(int)>& job);

    // Workers started so far (the calling thread not counted).
    [[nodiscard]] int workers() const;

private:
    void work(int index, std::uint64_t seen);

    std::mutex calling;  // one run at a time
    mutable std::mutex mutex;
    std::condition_variable wake, finished;
    std::vector<std::thread> threads_;
    const std::function<void(int)>* job_ = nullptr;
    int helpers = 0;    // workers 1..helpers take part in the current job
    int remaining = 0;  // of them, those not yet done
    std::uint64_t generation = 0;
    bool stopping = false;
};

// The trainer's pool: parallel(threads, job) is WorkerPool::run on it.
void parallel(int threads, const std::function<void(int)>& job);

// While it lives, part t of parallel(threads, ...) runs on the t-th processor
// the process may use, when `threads` is exactly their number (a run given
// the whole machine); otherwise, and where threads cannot be bound (not
// Linux), it does nothing. The parts of every batch wait for the slowest: left
// to the scheduler beside other programs, two of them often shared one
// processor while another processor had none. Undone when destroyed.
class ProcessorPinning {
public:
    explicit ProcessorPinning(int threads);
    ~ProcessorPinning();
    ProcessorPinning(const ProcessorPinning&) = delete;
    ProcessorPinning& operator=(const ProcessorPinning&) = delete;

    [[nodiscard]] bool active() const { return active_; }

private:
    int threads_;
    bool active_ = false;
    std::vector<unsigned char> original_;  // the processors the process could use (a cpu_set_t)
};

}  // namespace Brennvik::Trainer
