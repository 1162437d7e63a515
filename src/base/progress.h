#pragma once
// Progress of a long call; a call that its Progress stops throws
// OperationStopped (errors.h).

#include <cstdint>
#include <functional>

namespace base {

// Told how much of a long call is done, in the call's own units (molecules
// for clustering); returns false to ask the call to stop. Called on the
// thread that runs the call, possibly with HDF5's lock held: it must not call
// back into the store or the engine.
using Progress = std::function<bool(uint64_t done, uint64_t total)>;

}  // namespace base
