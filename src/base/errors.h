#pragma once
// The core's typed failures. Each derives from the standard exception that
// this failure was thrown as before, so a caller that catches that one keeps
// working; the binding maps each to a Python exception of the same name
// (korvaneLib.DamagedFileError, ...), a subclass of what Python saw before.

#include <stdexcept>
#include <string>

#include "base/limits.h"

namespace base {

// Thrown when the database file to search does not exist.
struct FileNotFoundException : public std::runtime_error {
    using std::runtime_error::runtime_error;
    ~FileNotFoundException() override = default;
};

// A database file whose contents a reader cannot use. The one message form:
// "damaged database file '<file>': <what>".
struct DamagedFileError : public std::runtime_error {
    DamagedFileError(const std::string& file, const std::string& what)
        : std::runtime_error(std::string(kDamagedPrefix) + " '" + file + "': " + what), detail(what) {}
    std::string detail;  // <what>: the damage, without the file
};

// A database file left half-written by a writing call that did not finish
// (killed, or failed part-way): it must be rolled back before it is used.
// The one message form: "database file '<file>' was left half-written by
// <what>; <remedy>".
struct InterruptedOperationError : public std::runtime_error {
    InterruptedOperationError(const std::string& file, const std::string& what, const std::string& remedy)
        : std::runtime_error("database file '" + file + "' was left half-written by " + what + "; " + remedy) {}
};

// Thrown by a call that stopped because its progress callback asked it to.
// A writing call that stops is rolled back like any other that fails part-way.
struct OperationStopped : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace base
