// Ctrl-C inside the calls that release the interpreter lock.
#pragma once

namespace zorvane::bindings {

// Makes long native loops raise KeyboardInterrupt (or whatever a Python signal
// handler raises) when a signal arrives while they run on the main thread.
void install_interrupt_check();

}  // namespace zorvane::bindings
