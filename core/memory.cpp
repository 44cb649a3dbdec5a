/*
 * Keeps a shared byte budget whose take uses a compare-and-swap loop that refuses any sum past the
 * limit and records the peak. A Charge moves its own share up or down by the difference only. The
 * heap helpers set glibc's mapping and trim thresholds and estimate chunk sizes from the same 256
 * KiB mapping threshold.
 */
#include "memory.hpp"

#include <malloc.h>

#include <utility>

namespace dravenor::memory {

bool Budget::take(std::size_t n) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
        // Written as used > limit_ - n so the sum cannot overflow; a failed exchange reloads used
        // and the check runs again.
        if (n > limit_ || used > limit_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    std::size_t now = used + n;
    std::size_t peak = peak_.load(std::memory_order_relaxed);
    while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    return true;
}

void Budget::give_back(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

Budget& process_budget() {
    static Budget budget(process_limit);
    return budget;
}

Charge::Charge(Charge&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), held_(std::exchange(other.held_, 0)) {}

Charge& Charge::operator=(Charge&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        held_ = std::exchange(other.held_, 0);
    }
    return *this;
}

bool Charge::hold(std::size_t n) {
    if (budget_ == nullptr) {
        held_ = n;
        return true;
    }
    if (n > held_) {
        // Only the difference is taken or given back, so a failed raise leaves held_ as it was.
        if (!budget_->take(n - held_)) return false;
    } else if (n < held_) {
        budget_->give_back(held_ - n);
    }
    held_ = n;
    return true;
}

namespace {

constexpr std::size_t mapped_from = 256 * 1024;
constexpr std::size_t kept_on_top = 1024 * 1024;

}  // namespace

void limit_heap_retention() {
    // Setting either value also turns off glibc's raising of them.
    (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(mapped_from));
    (void)mallopt(M_TRIM_THRESHOLD, static_cast<int>(kept_on_top));
}

std::size_t heap_block(std::size_t n) {
    if (n == 0) return 0;
    // Requests from the mapping threshold on get pages of their own.
    constexpr std::size_t page = 4096;
    // Example: 300000 bytes plus 16 rounds up to 303104, which is 74 pages; 20 bytes gives
    // (20+8+15)/16*16 = 32.
    if (n >= mapped_from) return (n + 16 + page - 1) / page * page;
    std::size_t chunk = (n + 8 + 15) / 16 * 16;
    return chunk < 32 ? 32 : chunk;
}

}  // namespace dravenor::memory
