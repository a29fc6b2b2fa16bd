/*
 * Implements taking and giving back the interpreter lock and a cube's mutex. Long, and Brief on a
 * busy cube, go through take, which tries the mutex at once and lets go of the interpreter lock
 * only to wait. Long then stays without the interpreter lock until its destructor.
 */
#include "pylocks.h"

#include <stdexcept>

namespace {

unsigned long gMainThread = 0;

// A cube's lock is waited for in slices, with a poll between them.
constexpr std::chrono::milliseconds kWaitSlice{20};

}  // namespace

void rememberMainThread() {
    bp::object mainThread = bp::import("threading").attr("main_thread")();
    gMainThread = bp::extract<unsigned long>(mainThread.attr("ident"));
}

ReleasedInterpreter::ReleasedInterpreter() : mLastLook(std::chrono::steady_clock::now()) {
    if (PyThread_get_thread_ident() == gMainThread) mCheck.emplace(&signalled, this);
    mState = PyEval_SaveThread();
}

ReleasedInterpreter::~ReleasedInterpreter() {
    PyEval_RestoreThread(mState);
    mCheck.reset();
}

bool ReleasedInterpreter::signalled(void* self) {
    ReleasedInterpreter& released = *static_cast<ReleasedInterpreter*>(self);
    auto now = std::chrono::steady_clock::now();
    // With 20 ms wait slices, about every third poll gets past this.
    if (now - released.mLastLook < kLookEvery) return false;
    released.mLastLook = now;
    PyEval_RestoreThread(released.mState);
    bool raised = PyErr_CheckSignals() != 0;
    released.mState = PyEval_SaveThread();
    return raised;
}

void CubeLock::take() {
    if (!mMutex.try_lock()) {
        // Relaxed is enough: a thread finds its own id here only if it stored it itself.
        if (mOwner.load(std::memory_order_relaxed) == std::this_thread::get_id())
            throw std::runtime_error("the cube is busy with a call of this thread");
        ReleasedInterpreter released;
        while (!mMutex.try_lock_for(kWaitSlice)) Interruption::poll();
    }
    mOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void CubeLock::release() {
    // Cleared before the unlock, or it could wipe out the next holder's id.
    mOwner.store(std::thread::id(), std::memory_order_relaxed);
    mMutex.unlock();
}

CubeLock::Brief::Brief(CubeLock& lock) : mLock(lock) {
    if (!lock.mBusy) return;
    lock.take();
    mHeld = true;
}

CubeLock::Brief::~Brief() {
    if (mHeld) mLock.release();
}

CubeLock::Long::Long(CubeLock& lock) : mLock(lock) {
    lock.take();
    lock.mBusy = true;
    mReleased.emplace();
}

CubeLock::Long::~Long() {
    // The interpreter lock comes back first, since Brief reads mBusy under that lock alone.
    mReleased.reset();
    mLock.mBusy = false;
    mLock.release();
}
