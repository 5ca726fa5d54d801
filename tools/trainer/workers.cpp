/*
 * Runs a job's numbered parts on the calling thread and on threads that persist between calls. A
 * run publishes the job and a new generation under the mutex, wakes the workers, does part 0
 * itself and sleeps until no part is outstanding. Outside nested calls, worker t gets part t each
 * time, so a processor binding set through one job holds for later ones.
 */
#include "workers.h"

#include <cstring>
#include <exception>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

namespace Brennvik::Trainer {

namespace {

// Set on the pool's workers and on a caller while its own part runs.
thread_local bool insideJob = false;

}  // namespace

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    for (std::thread& t : threads_)
        t.join();
}

int WorkerPool::workers() const {
    std::lock_guard lock(mutex);
    return int(threads_.size());
}

void WorkerPool::run(int threads, const std::function<void(int)>& job) {
    // A nested call must not reach the lock on calling: the outer run holds it until its parts
    // finish, so waiting there would deadlock.
    if (insideJob || threads <= 1) {
        for (int t = 0; t < threads; ++t)
            job(t);
        return;
    }
    std::lock_guard call(calling);
    {
        std::lock_guard lock(mutex);
        // A new worker waits for the next generation: this call's.
        while (int(threads_.size()) < threads - 1)
            threads_.emplace_back(&WorkerPool::work, this, int(threads_.size()) + 1, generation);
        job_ = &job;
        helpers = remaining = threads - 1;
        ++generation;
    }
    wake.notify_all();
    // The workers hold a reference to the job: wait for them whatever the
    // caller's own part does.
    std::exception_ptr failure;
    insideJob = true;
    try {
        job(0);
    } catch (...) {
        failure = std::current_exception();
    }
    insideJob = false;
    std::unique_lock lock(mutex);
    finished.wait(lock, [this] { return remaining == 0; });
    job_ = nullptr;
    if (failure)
        std::rethrow_exception(failure);
}

void WorkerPool::work(int index, std::uint64_t seen) {
    insideJob = true;
    for (;;) {
        const std::function<void(int)>* job = nullptr;
        {
            std::unique_lock lock(mutex);
            // Comparing generations keeps a wake-up sent before this wait from being lost, and a
            // spurious one from repeating a job.
            wake.wait(lock, [&] { return stopping || generation != seen; });
            if (stopping)
                return;
            seen = generation;
            // With 7 workers and threads = 4, helpers is 3: workers 4 to 7 note the generation and
            // wait again, leaving remaining alone.
            if (index > helpers)
                continue;
            job = job_;
        }
        (*job)(index);
        std::lock_guard lock(mutex);
        if (--remaining == 0)
            finished.notify_one();
    }
}

void parallel(int threads, const std::function<void(int)>& job) {
    static WorkerPool pool;
    pool.run(threads, job);
}

#if defined(__linux__)

ProcessorPinning::ProcessorPinning(int threads) : threads_(threads) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // The equal count also keeps cpus[t] in range: with processors 2 and 5 allowed and threads =
    // 2, the caller is bound to 2 and worker 1 to 5.
    if (threads < 2 || sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) != threads)
        return;
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed))
            cpus.push_back(c);
    original_.resize(sizeof allowed);
    std::memcpy(original_.data(), &allowed, sizeof allowed);
    parallel(threads, [&](int t) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpus[std::size_t(t)], &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    });
    active_ = true;
}

ProcessorPinning::~ProcessorPinning() {
    if (!active_)
        return;
    cpu_set_t allowed;
    std::memcpy(&allowed, original_.data(), sizeof allowed);
    // The thread count must match the constructor's, so that each bound thread, the caller
    // included, gets the full mask back.
    parallel(threads_, [&](int) { pthread_setaffinity_np(pthread_self(), sizeof allowed, &allowed); });
}

#else

ProcessorPinning::ProcessorPinning(int threads) : threads_(threads) {}
ProcessorPinning::~ProcessorPinning() = default;

#endif

}  // namespace Brennvik::Trainer
