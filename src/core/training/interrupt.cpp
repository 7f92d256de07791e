#include "core/training/interrupt.h"

#include <atomic>
#include <chrono>

namespace zorvane::core {

namespace {
std::atomic<InterruptCheck> installed_check{nullptr};
constexpr std::chrono::milliseconds kInterval{100};
}  // namespace

void set_interrupt_check(InterruptCheck check) { installed_check.store(check); }

void poll_interrupt() {
    thread_local std::chrono::steady_clock::time_point next_check{};
    const auto now = std::chrono::steady_clock::now();
    if (now < next_check) return;
    next_check = now + kInterval;
    if (InterruptCheck check = installed_check.load()) check();
}

}  // namespace zorvane::core
