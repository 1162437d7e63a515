/*
 * Counts the CPUs in the affinity mask, else the hardware threads, where 0 means unknown and
 * becomes 1.
 */
#include "base/cores.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace base {

std::size_t usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
    return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

}  // namespace base
