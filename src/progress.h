#pragma once
// Progress of a long call, and the way to stop it.

#include <cstdint>
#include <functional>
#include <stdexcept>

// Told how much of a long call is done, in the call's own units (molecules
// for clustering); returns false to ask the call to stop. Called on the
// thread that runs the call, possibly with HDF5's lock held: it must not call
// back into the store or the engine.
using Progress = std::function<bool(uint64_t done, uint64_t total)>;

// Thrown by a call that stopped because its Progress asked it to. A writing
// call that stops is rolled back like any other that fails part-way.
struct OperationStopped : public std::runtime_error {
    using std::runtime_error::runtime_error;
};
