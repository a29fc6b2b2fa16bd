#ifndef VORLACORE_PYLOCKS_H
#define VORLACORE_PYLOCKS_H

// The two locks of a call into a cube: the interpreter's and the cube's own.
//
// Who holds what. A call that touches few cells keeps the interpreter lock
// and takes the cube's; a long one releases the interpreter lock first and
// then takes the cube's, so threads on one cube take turns and threads on
// different cubes run at once. Nothing Python is touched while the
// interpreter lock is released: arguments are converted before and results
// after, and what the library throws meanwhile unwinds to where the lock is
// back before it is raised.
//
// Why it cannot deadlock. A thread never waits for a cube's lock while it
// holds the interpreter's: it releases that first (CubeLock::take).
// The other order, the interpreter lock taken while a cube's is held, happens
// when a long call looks at signals; a thread holding the interpreter lock
// waits for nothing, so no cycle can form.
//
// Ctrl-C. While the interpreter lock is released on Python's main thread, the
// library's interruption check takes it back every kLookEvery to run the
// interpreter's signal handlers (PyErr_CheckSignals: Python's own C handler
// only sets a flag, these run the Python-level ones). When one raises
// (KeyboardInterrupt), the operation stops at its next poll, and the
// exception, kept in the thread's state, is raised when the call unwinds.
// Other threads do not look: Python runs signal handlers on the main thread
// alone, so they would take the interpreter lock for nothing.
#include <atomic>
#include <boost/python.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "interruption.h"

namespace bp = boost::python;

// Notes Python's main thread; once, with the interpreter lock held.
void rememberMainThread();

// Releases the interpreter lock for its lifetime (see above for Ctrl-C).
class ReleasedInterpreter {
public:
    ReleasedInterpreter();
    ~ReleasedInterpreter();
    ReleasedInterpreter(const ReleasedInterpreter&) = delete;
    ReleasedInterpreter& operator=(const ReleasedInterpreter&) = delete;

    static constexpr std::chrono::milliseconds kLookEvery{50};

private:
    static bool signalled(void* self);

    PyThreadState* mState;
    std::chrono::steady_clock::time_point mLastLook;
    std::optional<Interruption::Scope> mCheck;
};

// One cube's lock. A long call holds it for the whole call and marks the cube
// busy while it works without the interpreter lock; it marks and unmarks the
// cube with the interpreter lock held. So a brief call, which runs with the
// interpreter lock from start to end, needs only look at the mark: when no
// long call works on the cube, none can start before the brief call returns.
class CubeLock {
public:
    // Holds the cube for a call that keeps the interpreter lock: at once
    // unless a long call works on it; then waits for that with the
    // interpreter lock released.
    class Brief {
    public:
        explicit Brief(CubeLock& lock);
        ~Brief();
        Brief(const Brief&) = delete;
        Brief& operator=(const Brief&) = delete;

    private:
        CubeLock& mLock;
        bool mHeld = false;
    };

    // Holds the cube for a call that releases the interpreter lock meanwhile.
    class Long {
    public:
        explicit Long(CubeLock& lock);
        ~Long();
        Long(const Long&) = delete;
        Long& operator=(const Long&) = delete;

    private:
        CubeLock& mLock;
        std::optional<ReleasedInterpreter> mReleased;
    };

private:
    // Takes the mutex: at once, or waiting with the interpreter lock released
    // and polling for interruption. A thread that holds it already (a signal
    // handler calling into the cube its own call is busy with) is refused
    // instead of waiting for itself.
    void take();
    void release();

    std::timed_mutex mMutex;
    std::atomic<std::thread::id> mOwner{};
    bool mBusy = false;  // read and written with the interpreter lock held
};

#endif
