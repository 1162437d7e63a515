#pragma once
// The cores this process may use.

#include <cstddef>

namespace base {

// The cores of this process's affinity mask (the machine's where that cannot
// be read); at least 1.
std::size_t usableCores();

}  // namespace base
