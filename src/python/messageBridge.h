#pragma once
// The bridge between the core's lines and progress and Python.
//
// The core emits lines and progress with its own locks held, often with the
// interpreter lock released; calling Python there could deadlock against a
// thread that holds the interpreter lock and waits for HDF5's. So the core's
// side only queues, and the bound calls hand the queue to Python once they
// hold the interpreter lock and no lock of the core.

#include <pybind11/pybind11.h>

#include <functional>
#include <utility>

#include "base/progress.h"

namespace bridge {

namespace py = pybind11;

// korvaneLib.set_message_receiver: installs `receiver(stream, line)` (None
// restores printing) and returns the previous receiver or None.
py::object setReceiver(py::object receiver);

// Hands every queued line to the receiver (or prints it when the receiver was
// removed meanwhile). Interpreter lock held; never throws.
void deliverLines();

// Delivers the lines of a call when it returns, also when it throws.
struct DeliverOnReturn {
    ~DeliverOnReturn();
};

// A method that may emit lines: runs it with the interpreter lock held, then
// delivers its lines.
template <class R, class C, class... A>
auto delivering(R (C::*method)(A...)) {
    return [method](C& self, A... args) -> R {
        DeliverOnReturn deliver;
        return (self.*method)(std::forward<A>(args)...);
    };
}

// Runs a long call with the interpreter lock released, on a worker thread
// while the calling thread waits: the calling thread delivers lines as they
// come, passes progress to `progress(done, total)` (when not None; reports
// that come faster than Python takes them are merged, the latest wins), and
// checks for signals. Ctrl-C, or a progress callback that returns False or raises,
// asks the call to stop through its Progress; the call's exception, or the
// Python one, is raised on the calling thread once the call has ended.
void runLong(const std::function<void(const base::Progress*)>& work, py::object progress);

}  // namespace bridge
