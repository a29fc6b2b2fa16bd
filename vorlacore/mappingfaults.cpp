#include "mappingfaults.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

namespace {

struct Watched {
    std::atomic<MappingOwner*> owner{nullptr};
    std::atomic<char*> begin{nullptr};
    std::atomic<std::size_t> length{0};
};

constexpr int kSlots = 4096;
Watched gWatched[kSlots];
std::mutex gClaiming;  // slots are claimed and released under it; the handler takes no lock
struct sigaction gPrevious;
std::uintptr_t gPageSize;

// Hands a fault that is not ours to whatever handled SIGBUS before.
void passOn(int signal, siginfo_t* info, void* context) {
    if (gPrevious.sa_flags & SA_SIGINFO) {
        gPrevious.sa_sigaction(signal, info, context);
        return;
    }
    bool sent = info->si_code <= 0;
    if (gPrevious.sa_handler == SIG_IGN && sent) return;  // ignored, as before this handler
    if (gPrevious.sa_handler == SIG_DFL || gPrevious.sa_handler == SIG_IGN) {
        // Default action: on return the faulting instruction runs again and the
        // fault ends the process as if no handler had been there (a fault is
        // never ignored); a SIGBUS sent by kill is sent again.
        struct sigaction fallback = {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        ::sigaction(signal, &fallback, nullptr);
        if (sent) ::raise(signal);
        return;
    }
    gPrevious.sa_handler(signal);
}

// A fault inside a watched mapping: a zero page over the faulting page, and the
// owner told. False when the address lies in none.
bool repair(std::uintptr_t address) {
    for (Watched& watched : gWatched) {
        MappingOwner* owner = watched.owner.load(std::memory_order_acquire);
        if (owner == nullptr) continue;
        auto begin = reinterpret_cast<std::uintptr_t>(watched.begin.load());
        if (address < begin || address - begin >= watched.length.load()) continue;
        void* page = reinterpret_cast<void*>(address & ~(gPageSize - 1));
        void* zeros = ::mmap(page, gPageSize, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (zeros == MAP_FAILED) return false;
        owner->pageLost();
        return true;
    }
    return false;
}

// A SIGBUS this process sent itself while a watched file has lost pages: the
// re-raise of a fault in its mapping by a handler installed after this one
// (see the header).
bool reraisedFault(const siginfo_t* info) {
    if (info->si_pid != ::getpid()) return false;
    for (Watched& watched : gWatched) {
        MappingOwner* owner = watched.owner.load(std::memory_order_acquire);
        if (owner != nullptr && owner->filePagesLost()) return true;
    }
    return false;
}

void onBusError(int signal, siginfo_t* info, void* context) {
    int saved = errno;  // the interrupted code may be about to read it
    bool handled = info->si_code > 0 ? repair(reinterpret_cast<std::uintptr_t>(info->si_addr))
                                     : reraisedFault(info);
    if (!handled) passOn(signal, info, context);
    errno = saved;
}

void installHandler() {
    gPageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    struct sigaction action = {};
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &gPrevious);
}

}  // namespace

int MappingFaults::watch(MappingOwner* owner, char* begin, std::size_t length) {
    static std::once_flag installed;
    std::call_once(installed, installHandler);
    std::lock_guard<std::mutex> lock(gClaiming);
    for (int slot = 0; slot < kSlots; ++slot) {
        Watched& watched = gWatched[slot];
        if (watched.owner.load() != nullptr) continue;
        watched.begin.store(begin);
        watched.length.store(length);
        watched.owner.store(owner, std::memory_order_release);
        return slot;
    }
    return -1;
}

void MappingFaults::move(int slot, char* begin, std::size_t length) {
    Watched& watched = gWatched[slot];
    // Never a moment in which the slot covers bytes that are not the stream's.
    watched.length.store(0);
    watched.begin.store(begin);
    watched.length.store(length);
}

void MappingFaults::forget(int slot) {
    std::lock_guard<std::mutex> lock(gClaiming);
    Watched& watched = gWatched[slot];
    watched.length.store(0);
    watched.owner.store(nullptr, std::memory_order_release);
}
