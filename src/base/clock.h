#pragma once
// The clock of the core's timing lines.

namespace base {

// Monotonic clock in milliseconds from an arbitrary fixed point; 0.0 on failure.
double get_posix_clock_time();

}  // namespace base
