#include "core/training/member_pool.h"

#include <chrono>
#include <thread>
#include <unordered_set>

#include "core/training/interrupt.h"
#include "kernels/threads.h"

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

namespace zorvane::core {

namespace {

// A member is worth a thread of its own once a run moves this many multiply-adds:
// below it, waking a second thread costs more than it saves.
constexpr double kMinWorkPerThread = 1 << 20;
// How long the caller's thread, its own members done, waits for the others awake
// before it sleeps: most waits (an epoch of a group of small networks) end within
// it, and waking a sleeping thread took a good share of such an epoch.
constexpr std::chrono::microseconds kListenAwake{1000};
// Awake, it looks for Ctrl-C every this many spins: a system call per turn
// (sched_yield) slowed the members still training by a few percent.
constexpr int kSpinTurns = 64;
// Then how often it looks for Ctrl-C (a poll reaches Python once per 100 ms at
// most), asleep; the last member's end wakes it at once.
constexpr std::chrono::milliseconds kListenInterval{10};

// Tells the core that this thread is spinning.
inline void spin_pause() {
#if defined(__SSE__) || defined(_M_X64)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

std::vector<const Tensor*> trained_tensors(JITGraph& graph) {
    std::vector<const Tensor*> tensors;
    std::unordered_set<const Tensor*> seen;
    for (const Tensor* p : graph.model()->parameters()) {
        if (seen.insert(p).second) tensors.push_back(p);
    }
    return tensors;
}

std::int64_t element_count(const std::vector<const Tensor*>& tensors) {
    std::int64_t total = 0;
    for (const Tensor* p : tensors) total += p->data.size();
    return total;
}

bool MemberClaims::claim(std::size_t member, const void* thing) {
    const auto [holder, added] = holders_.emplace(thing, member);
    return added || holder->second == member;
}

void MemberPool::add_work(std::int64_t parameter_elements, std::int64_t rows) {
    work_ += static_cast<double>(parameter_elements) * static_cast<double>(rows);
}

void MemberPool::run(const Train& train, const KeepFailure& keep_failure) {
    const std::thread::id caller = std::this_thread::get_id();
    const int threads =
        kernels::threads_for(work_, static_cast<Index>(members_), kMinWorkPerThread);
    kernels::run_on_threads(threads, [&](int) {
        train_members(train, keep_failure);
        // The caller's thread is the one that hears Ctrl-C: it keeps listening
        // until the others end, so that a member running many epochs still stops
        // at its next.
        if (std::this_thread::get_id() == caller) listen();
    });
    if (interrupt_) std::rethrow_exception(interrupt_);
}

void MemberPool::train_members(const Train& train, const KeepFailure& keep_failure) {
    for (std::size_t m = next_++; m < members_; m = next_++) {
        const std::uint64_t seen_here = interrupts_raised();
        try {
            train(m);
        } catch (...) {
            // Only the caller's thread meets Ctrl-C, wherever in the member it was
            // raised (a Python op's own KeyboardInterrupt included); whatever else a
            // member throws is its own failure.
            if (interrupts_raised() != seen_here) {
                take_interrupt();
            } else {
                keep_failure(m, std::current_exception());
            }
        }
        {
            // Under the lock, so that a listener between its check and its sleep
            // still hears it.
            const std::lock_guard<std::mutex> hold(lock_);
            finished_.fetch_add(1);
        }
        ended_.notify_all();
    }
}

void MemberPool::take_interrupt() {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        if (!interrupt_) interrupt_ = std::current_exception();
        interrupted_.store(true);
    }
    ended_.notify_all();
}

bool MemberPool::ended() const { return finished_.load() == members_ || interrupted_.load(); }

void MemberPool::listen() {
    const auto awake_until = std::chrono::steady_clock::now() + kListenAwake;
    while (!ended()) {
        try {
            poll_interrupt();
        } catch (...) {
            take_interrupt();
            return;
        }
        if (std::chrono::steady_clock::now() < awake_until) {
            for (int turn = 0; turn < kSpinTurns && !ended(); ++turn) spin_pause();
            continue;
        }
        std::unique_lock<std::mutex> hold(lock_);
        ended_.wait_for(hold, kListenInterval, [&] { return ended(); });
    }
}

}  // namespace zorvane::core
