// The bridge between the core's lines and progress and Python: a queue that
// the core fills from any thread, emptied by threads that hold the
// interpreter lock.

#include "messageBridge.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/messages.h"

namespace bridge {

namespace {

struct LineQueue {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<base::MessageStream, std::string>> lines;
};

LineQueue& lineQueue() {
    static LineQueue* queue = new LineQueue();  // outlives every thread that may emit
    return *queue;
}

// The receiver; read and written with the interpreter lock held. Never
// destroyed: it may be needed by a late delivery during shutdown.
py::object& receiver() {
    static py::object* object = new py::object();
    return *object;
}

void queueLine(base::MessageStream stream, const std::string& line) {
    LineQueue& q = lineQueue();
    {
        const std::lock_guard<std::mutex> lock(q.mutex);
        q.lines.emplace_back(stream, line);
    }
    q.changed.notify_all();
}

// What a long call shares with the thread that waits for it; guarded by the
// line queue's mutex, apart from `stop`.
struct LongCall {
    bool finished = false;
    bool fresh = false;  // progress not yet passed on
    uint64_t done = 0, total = 0;
    std::atomic<bool> stop{false};
    std::exception_ptr error;
};

// How often the waiting thread looks for signals (Ctrl-C).
constexpr std::chrono::milliseconds kSignalPoll{100};

// Passes progress to the callback; false when it asks to stop. Interpreter
// lock held. A Python exception is kept in `pyError`.
bool callProgress(py::object& progress, uint64_t done, uint64_t total, std::optional<py::error_already_set>& pyError) {
    try {
        py::object answer = progress(done, total);
        return answer.is_none() || PyObject_IsTrue(answer.ptr()) != 0;
    } catch (py::error_already_set& e) {
        pyError.emplace(std::move(e));
        return false;
    }
}

}  // namespace

py::object setReceiver(py::object newReceiver) {
    if (!newReceiver.is_none() && !PyCallable_Check(newReceiver.ptr())) {
        throw py::type_error("the message receiver must be callable or None");
    }
    deliverLines();  // lines queued so far go where they were meant to
    py::object previous = receiver() ? receiver() : py::none();
    if (newReceiver.is_none()) {
        base::setMessageSink(nullptr);
        receiver() = py::object();
    } else {
        receiver() = newReceiver;
        base::setMessageSink(queueLine);
    }
    return previous;
}

void deliverLines() {
    std::vector<std::pair<base::MessageStream, std::string>> lines;
    {
        LineQueue& q = lineQueue();
        const std::lock_guard<std::mutex> lock(q.mutex);
        lines.swap(q.lines);
    }
    for (const auto& [stream, line] : lines) {
        if (!receiver()) {
            base::printLine(stream, line);
            continue;
        }
        try {
            receiver()(stream == base::MessageStream::Out ? "stdout" : "stderr", py::str(line.data(), line.size()));
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("korvaneLib message receiver");
        }
    }
}

DeliverOnReturn::~DeliverOnReturn() {
    if (receiver()) deliverLines();
}

void runLong(const std::function<void(const base::Progress*)>& work, py::object progress) {
    LineQueue& q = lineQueue();
    LongCall call;
    const base::Progress report = [&](uint64_t done, uint64_t total) {
        {
            const std::lock_guard<std::mutex> lock(q.mutex);
            call.done = done;
            call.total = total;
            call.fresh = true;
        }
        q.changed.notify_all();
        return !call.stop.load();
    };
    std::thread worker([&]() {
        try {
            work(&report);
        } catch (...) {
            call.error = std::current_exception();
        }
        {
            const std::lock_guard<std::mutex> lock(q.mutex);
            call.finished = true;
        }
        q.changed.notify_all();
    });
    std::optional<py::error_already_set> pyError;
    for (bool finished = false; !finished;) {
        bool fresh = false;
        uint64_t done = 0, total = 0;
        {
            py::gil_scoped_release release;
            std::unique_lock<std::mutex> lock(q.mutex);
            q.changed.wait_for(lock, kSignalPoll, [&]() { return call.finished || call.fresh || !q.lines.empty(); });
            finished = call.finished;
            std::swap(fresh, call.fresh);
            done = call.done;
            total = call.total;
        }
        if (receiver()) deliverLines();
        if (fresh && !progress.is_none() && !pyError && !callProgress(progress, done, total, pyError)) {
            call.stop = true;
        }
        if (!pyError && PyErr_CheckSignals() != 0) {
            pyError.emplace();  // fetches the signal handler's exception (KeyboardInterrupt)
            call.stop = true;
        }
    }
    worker.join();
    if (receiver()) deliverLines();
    if (pyError) throw std::move(*pyError);
    if (call.error) std::rethrow_exception(call.error);
}

}  // namespace bridge
