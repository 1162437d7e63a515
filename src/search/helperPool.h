#pragma once
// The threads that help a search, and how many of them a search may take.
//
// A search runs on the calling thread at once; helper threads join it only
// when asked for, and they take its work in small units from a shared
// counter, so a helper that starts late (or never, on a machine whose cores
// are all busy) only leaves more units to the caller: nobody waits for a
// thread that is not running. Between searches a helper stays awake for a
// fraction of a millisecond (for the next query of a loop), then sleeps on a
// condition variable: an idle pool costs the machine nothing.
//
// One pool per process, made on first use, its threads made as searches ask
// for them. A child process made by fork() starts a pool of its own.

#include <exception>
#include <functional>

namespace search {

class HelperPool {
public:
    // The pool of this process.
    static HelperPool& instance();

    // Calls `work` on the calling thread and on up to `helpers` pool threads
    // that are free to start it before the caller's call has returned; `work`
    // claims its units of work itself (so it may find none left). Returns once
    // every call that started has returned; rethrows the first exception any
    // of them threw. Several searches may run at once: each takes the helpers
    // that are free.
    void run(int helpers, const std::function<void()>& work);

    HelperPool(const HelperPool&) = delete;
    HelperPool& operator=(const HelperPool&) = delete;

private:
    HelperPool() = default;
    struct State;
    State* _state = nullptr;
};

// How many cores are idle right now, besides the calling thread's: the usable
// cores less the threads the kernel has ready to run (read from
// /proc/loadavg at most every few milliseconds; the usable cores less one
// where that cannot be read). Never below 0.
int idleCores();

// The threads a search with `requested` threads should run on: `requested`
// when it is above 0, and for 0 (the default) the calling thread plus one
// helper for each idle core, up to one thread per usable core.
int threadsFor(int requested);

}  // namespace search
