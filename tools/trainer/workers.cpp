#include "workers.h"

#include <exception>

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
            wake.wait(lock, [&] { return stopping || generation != seen; });
            if (stopping)
                return;
            seen = generation;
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

}  // namespace Brennvik::Trainer
