#pragma once
// The process's one budget for what answers from servers may hold in memory. Every mail command
// that keeps answers, on whatever thread, counts what it holds against the same budget, so that
// many accounts asked at once (the unified inbox, the poll) cannot together hold more than one
// bound, however each of their servers behaves.

#include <atomic>
#include <cstddef>

namespace dravenor::memory {

// A cap on the bytes that many holders on many threads hold together. Lock-free: taking and
// giving back are single atomic operations, so no lock order involves it.
class Budget {
public:
    explicit Budget(std::size_t limit) : limit_(limit) {}
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

    std::size_t limit() const { return limit_; }
    std::size_t in_use() const { return used_.load(std::memory_order_relaxed); }
    // The most that was held at once since the budget was made.
    std::size_t peak() const { return peak_.load(std::memory_order_relaxed); }

    // Adds n bytes to what is held when the sum stays within the limit; false, with nothing
    // taken, when it would not.
    bool take(std::size_t n);

    // Returns n bytes taken before.
    void give_back(std::size_t n);

private:
    std::atomic<std::size_t> used_{0};
    std::atomic<std::size_t> peak_{0};
    const std::size_t limit_;
};

// The limit of the process's budget.
inline constexpr std::size_t process_limit = std::size_t{512} * 1024 * 1024;

// The process's one budget (process_limit bytes), for every command whose caller names none.
Budget& process_budget();

// What one holder has taken from a budget, given back when the charge goes. One charge belongs
// to one thread at a time; the budget behind it may be shared.
class Charge {
public:
    // A charge on no budget: every hold succeeds and nothing is counted.
    Charge() = default;
    explicit Charge(Budget& budget) : budget_(&budget) {}
    ~Charge() { release(); }
    Charge(Charge&& other) noexcept;
    Charge& operator=(Charge&& other) noexcept;
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;

    // Makes the charge n bytes. Raising it fails (false) when the budget has no room for the
    // difference; the charge then stays as it was. Lowering it always succeeds.
    bool hold(std::size_t n);

    // Gives everything back.
    void release() { (void)hold(0); }

    std::size_t held() const { return held_; }
    // The budget charged, or nullptr.
    const Budget* budget() const { return budget_; }

private:
    Budget* budget_ = nullptr;
    std::size_t held_ = 0;
};

// Makes the heap give freed memory back to the system instead of keeping it for later: blocks
// from 256 KiB on are mapped apart and unmapped when freed, and free space above 1 MiB at the
// top of a heap is returned. glibc otherwise raises both thresholds after it has freed a large
// block, after which every thread's arena may keep up to 64 MiB that nothing uses, so that the
// resident size of many threads at once would follow no budget. The program calls this once,
// before its first thread; the tests of resident sizes do the same.
void limit_heap_retention();

// What the heap hands out for a request of n bytes (glibc's chunk: 8 bytes of header, 16-byte
// alignment, 32 bytes at least; a large request is mapped in whole pages). 0 for 0.
std::size_t heap_block(std::size_t n);

}  // namespace dravenor::memory
