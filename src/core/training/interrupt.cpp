/*
 * Runs the installed check at most once per 100 ms on each thread and counts what it raises there.
 */
#include "core/training/interrupt.h"

#include <atomic>
#include <chrono>

namespace zorvane::core {

namespace {
std::atomic<InterruptCheck> installed_check{nullptr};
thread_local std::uint64_t raised = 0;
constexpr std::chrono::milliseconds kInterval{100};
}  // namespace

void set_interrupt_check(InterruptCheck check) { installed_check.store(check); }

void poll_interrupt() {
    thread_local std::chrono::steady_clock::time_point next_check{};
    const auto now = std::chrono::steady_clock::now();
    if (now < next_check) return;
    // Moved on before the check runs, so a check that throws also waits out the interval. Polls at
    // 0, 60 and 130 ms check at 0 and 130.
    next_check = now + kInterval;
    InterruptCheck check = installed_check.load();
    if (check == nullptr) return;
    try {
        check();
    } catch (...) {
        count_interrupt();
        throw;
    }
}

std::uint64_t interrupts_raised() { return raised; }

void count_interrupt() { raised += 1; }

}  // namespace zorvane::core
