#include "threadpool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "interruption.h"
#include "pelorinexception.h"

namespace {

// One submitted job. It lives on its caller's stack; the caller leaves only
// when every part is finished and no worker holds the job any longer.
struct Job {
    void (*call)(void*, std::size_t);
    void* context;
    std::size_t parts;
    unsigned mostHelpers;      // workers that may join the caller
    std::size_t next = 0;      // the first part nobody has claimed
    std::size_t finished = 0;  // parts run or dropped
    unsigned helpers = 0;      // workers running parts of it now
    bool stopped = false;      // a part threw: drop the rest
    std::size_t failedPart = SIZE_MAX;
    std::exception_ptr failure;  // of failedPart, the lowest that threw
    std::condition_variable done;
};

// The pool's state, guarded by `lock`. Allocated once and never freed: the
// workers wait on it until the process ends, after static destructors ran.
struct Pool {
    std::mutex lock;
    std::condition_variable work;  // a job was queued
    std::deque<Job*> queue;        // jobs with unclaimed parts and room for a helper
    unsigned workers = 0;
};

std::atomic<Pool*> gPool{nullptr};
std::atomic<unsigned> gThreads{0};

void forget(Pool& pool, Job& job) {
    auto place = std::find(pool.queue.begin(), pool.queue.end(), &job);
    if (place != pool.queue.end()) pool.queue.erase(place);
}

// Claims and runs parts of the job until none is left; called and returns
// with the pool's lock held.
void runClaimed(Pool& pool, Job& job, std::unique_lock<std::mutex>& hold, bool caller) {
    while (job.next < job.parts) {
        std::size_t part = job.next++;
        if (job.next == job.parts) forget(pool, job);
        bool dropped = job.stopped;
        hold.unlock();
        std::exception_ptr failure;
        if (!dropped) {
            try {
                // Only the failure the job rethrows is printed, by runParts.
                PelorinException::Deferral deferral;
                if (caller) Interruption::poll();
                job.call(job.context, part);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        hold.lock();
        if (failure) {
            job.stopped = true;
            if (part < job.failedPart) {
                job.failedPart = part;
                job.failure = failure;
            }
        }
        ++job.finished;
    }
}

void serve(Pool* pool) {
    std::unique_lock<std::mutex> hold(pool->lock);
    for (;;) {
        pool->work.wait(hold, [&] { return !pool->queue.empty(); });
        Job& job = *pool->queue.front();
        if (++job.helpers == job.mostHelpers) forget(*pool, job);
        runClaimed(*pool, job, hold, false);
        --job.helpers;
        if (job.helpers == 0) job.done.notify_all();
    }
}

// A child of fork has none of the parent's workers, and its copy of the lock
// may be held by one of them: it starts with a pool of its own.
void startAfresh() { gPool.store(new Pool); }

Pool& pool() {
    static std::once_flag made;
    std::call_once(made, [] {
        gPool.store(new Pool);
        ::pthread_atfork(nullptr, nullptr, startAfresh);
    });
    return *gPool.load();
}

// Starts workers until the pool has at least count; fewer when the system
// refuses threads (the callers then run more parts themselves).
void hire(Pool& pool, unsigned count) {
    while (pool.workers < count) {
        try {
            std::thread(serve, &pool).detach();
        } catch (const std::system_error&) {
            return;
        }
        ++pool.workers;
    }
}

}  // namespace

unsigned ThreadPool::cores() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

unsigned ThreadPool::threads() {
    unsigned count = gThreads.load(std::memory_order_relaxed);
    if (count != 0) return count;
    unsigned found = std::min(cores(), kMostThreads);
    gThreads.compare_exchange_strong(count, found);
    return gThreads.load(std::memory_order_relaxed);
}

void ThreadPool::setThreads(unsigned count) { gThreads.store(count, std::memory_order_relaxed); }

void ThreadPool::runParts(std::size_t parts, unsigned threads, void (*call)(void*, std::size_t),
                          void* context) {
    if (threads <= 1 || parts == 1) {
        // No worker: the caller's parts in order, without the pool's lock.
        for (std::size_t part = 0; part < parts; ++part) {
            Interruption::poll();
            call(context, part);
        }
        return;
    }
    Pool& shared = pool();
    Job job;
    job.call = call;
    job.context = context;
    job.parts = parts;
    job.mostHelpers =
        static_cast<unsigned>(std::min<std::size_t>(std::max(threads, 1u) - 1, parts - 1));
    std::unique_lock<std::mutex> hold(shared.lock);
    if (job.mostHelpers > 0) {
        hire(shared, job.mostHelpers);
        shared.queue.push_back(&job);
        shared.work.notify_all();
    }
    runClaimed(shared, job, hold, true);
    job.done.wait(hold, [&] { return job.finished == job.parts && job.helpers == 0; });
    hold.unlock();
    if (!job.failure) return;
    try {
        std::rethrow_exception(job.failure);
    } catch (PelorinException& failure) {
        failure.report();
        throw;
    }
}
