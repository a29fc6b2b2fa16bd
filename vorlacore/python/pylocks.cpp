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
    if (now - released.mLastLook < kLookEvery) return false;
    released.mLastLook = now;
    PyEval_RestoreThread(released.mState);
    bool raised = PyErr_CheckSignals() != 0;
    released.mState = PyEval_SaveThread();
    return raised;
}

void CubeLock::lockHolding() {
    if (mMutex.try_lock()) {
        mOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return;
    }
    ReleasedInterpreter released;
    wait();
}

void CubeLock::lockReleased() {
    if (mMutex.try_lock()) {
        mOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return;
    }
    wait();
}

void CubeLock::wait() {
    if (mOwner.load(std::memory_order_relaxed) == std::this_thread::get_id())
        throw std::runtime_error("the cube is busy with a call of this thread");
    while (!mMutex.try_lock_for(kWaitSlice)) Interruption::poll();
    mOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void CubeLock::unlock() {
    mOwner.store(std::thread::id(), std::memory_order_relaxed);
    mMutex.unlock();
}
