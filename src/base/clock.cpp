/*
 * Sums seconds and nanoseconds in nanoseconds, then scales to milliseconds: 2 s and 500,000 ns
 * give 2000.5.
 */
#include "base/clock.h"

#include <time.h>

#include <cstdint>

namespace base {

double get_posix_clock_time() {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0.0;
    return (static_cast<double>(static_cast<int64_t>(ts.tv_sec) * 1000000000LL) + static_cast<double>(ts.tv_nsec)) /
           1000000.0;
}

}  // namespace base
