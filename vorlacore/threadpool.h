#ifndef VORLACORE_THREADPOOL_H
#define VORLACORE_THREADPOOL_H

#include <cstddef>

// Persistent worker threads that run the numbered parts of a job beside the
// thread that submits it. Workers are started when a job first needs them and
// then wait for the next job; jobs of several submitting threads share them.
//
// The submitting thread runs parts too, and polls Interruption before each of
// its own, so a job is stopped within one part's time of its caller's check
// saying so. Once a part has thrown, parts not yet begun are dropped; run
// returns when no part runs any longer and rethrows the exception of the
// lowest-numbered part that threw.
class ThreadPool {
public:
    // The threads a job uses by default, its caller's included: at first the
    // cores this process may run on.
    static unsigned threads();
    // 1 <= count <= kMostThreads; the caller checks.
    static void setThreads(unsigned count);
    static constexpr unsigned kMostThreads = 1024;
    // The cores this process may run on (its affinity mask), at least 1.
    static unsigned cores();

    // Calls part(i) for every i in [0, parts) on at most `threads` threads,
    // the calling thread one of them. With one thread the parts run in order
    // on the calling thread alone.
    template <typename Part>
    static void run(std::size_t parts, unsigned threads, Part&& part) {
        runParts(
            parts, threads, [](void* context, std::size_t i) { (*static_cast<Part*>(context))(i); },
            &part);
    }

private:
    static void runParts(std::size_t parts, unsigned threads, void (*call)(void*, std::size_t),
                         void* context);
};

#endif
