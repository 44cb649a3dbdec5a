/*
 * Runs submitted jobs on detached threads that share one Shared block through a shared_ptr, so the
 * state outlives the pool object. submit queues a job and either wakes an idle thread or starts a
 * new one. Each thread waits under the mutex, runs jobs with the lock released, and ends after
 * idle_timeout without work or once the destructor sets stopping.
 */
#include "pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace app_lib {

struct BlockingPool::Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    std::size_t idle = 0;
    bool stopping = false;
    std::chrono::milliseconds idle_timeout;
};

namespace {

void work(std::shared_ptr<BlockingPool::Shared> shared) {
    std::unique_lock lock(shared->mutex);
    for (;;) {
        // The thread counts as idle only while it waits, which is what submit compares against the
        // queue length.
        ++shared->idle;
        bool woken = shared->wake.wait_for(lock, shared->idle_timeout,
                                           [&] { return shared->stopping || !shared->jobs.empty(); });
        --shared->idle;
        // A timeout with no job ends the thread; stopping ends it even if jobs remain.
        if (!woken || shared->stopping) return;
        auto job = std::move(shared->jobs.front());
        shared->jobs.pop_front();
        // The lock is released during the job, so submit and other threads are not held up by it.
        lock.unlock();
        try {
            job();
        } catch (...) {
        }
        lock.lock();
    }
}

}  // namespace

BlockingPool::BlockingPool(std::chrono::milliseconds idle_timeout) : shared_(std::make_shared<Shared>()) {
    shared_->idle_timeout = idle_timeout;
}

BlockingPool::~BlockingPool() {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    shared_->jobs.clear();
    shared_->wake.notify_all();
}

void BlockingPool::submit(std::function<void()> job) {
    std::lock_guard lock(shared_->mutex);
    shared_->jobs.push_back(std::move(job));
    // Every queued job needs an idle thread of its own; start one for each that has none.
    if (shared_->idle >= shared_->jobs.size()) {
        // For example, with 2 idle threads and 3 queued jobs, 2 < 3, so a third thread is started
        // instead.
        shared_->wake.notify_one();
        return;
    }
    std::thread(work, shared_).detach();
}

}  // namespace app_lib
