#ifndef VORLACORE_INTERRUPTION_H
#define VORLACORE_INTERRUPTION_H

#include <exception>

// A long operation of the library stops early when its caller asks: the caller
// installs a check for its thread (a Scope) and the operation polls it between
// parts of its work, each a bounded number of cells. A check that says stop
// makes the poll throw Interrupted; the operation unwinds as it would from a
// failed check. Cells are written whole and parts are never left half done by
// a poll, so every cell then holds its old value or its new one.
//
// Without a check (the default, and on the thread pool's workers) a poll is a
// load of a thread-local pointer and nothing more.
class Interrupted : public std::exception {
public:
    const char* what() const noexcept override { return "interrupted"; }
};

class Interruption {
public:
    // True when the operation is to stop; may take its time (the binding looks
    // at the interpreter's signals), polls come every millisecond or so.
    using Check = bool (*)(void* context);

    // Installs a check for the calling thread for its lifetime; the one it
    // replaces comes back when it ends.
    class Scope {
    public:
        Scope(Check check, void* context);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        Check mPreviousCheck;
        void* mPreviousContext;
    };

    // Throws Interrupted when the calling thread's check says stop.
    static void poll();
    // How often loops that move one cell or one row at a time poll, in cells.
    static constexpr unsigned long long kCellsPerPoll = 1ull << 20;
};

#endif
