// Lets long native loops honour Ctrl-C. The engine knows nothing of Python: the
// bindings install a check that raises when a signal is pending, and the training
// loops call poll_interrupt() once per batch. It only reads the clock unless
// ~100 ms have passed on this thread since the last check, so it costs nothing
// measurable per batch, and short calls made back to back are still covered.
#pragma once

#include <cstdint>

namespace zorvane::core {

using InterruptCheck = void (*)();

// Installs the check (nullptr: none). It may throw to abort the running loop.
void set_interrupt_check(InterruptCheck check);

void poll_interrupt();

// How many times the check has raised on the calling thread so far: a loop running
// many members can tell an interrupt from a member's own failure, whichever
// thread met either.
std::uint64_t interrupts_raised();

// Counts an interrupt raised on the calling thread outside the check (Ctrl-C
// stopping a Python callback), so that it is told apart in the same way.
void count_interrupt();

}  // namespace zorvane::core
