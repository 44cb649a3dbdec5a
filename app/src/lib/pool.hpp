#pragma once
// The blocking pool that runs router jobs. It is elastic: a job that finds no idle thread gets a
// new one, so requests stuck on a slow server never keep status or lock requests waiting.
// Threads that stay idle for a while end by themselves.

#include <chrono>
#include <functional>
#include <memory>

namespace app_lib {

class BlockingPool {
public:
    explicit BlockingPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    // Lets the threads finish their current job and end; jobs not yet started are dropped.
    ~BlockingPool();

    // Runs the job on a pool thread. The job must not throw; a job that does is stopped there
    // and the thread goes on.
    void submit(std::function<void()> job);

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace app_lib
