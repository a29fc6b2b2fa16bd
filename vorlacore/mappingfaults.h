#ifndef VORLACORE_MAPPINGFAULTS_H
#define VORLACORE_MAPPINGFAULTS_H

#include <cstddef>

// Whoever owns a watched mapping, as the fault handler sees it. Both calls come
// from inside the signal handler and must be async-signal-safe.
class MappingOwner {
public:
    // A page of the owner's mapping faulted and now reads as zeros.
    virtual void pageLost() noexcept = 0;
    // Whether the file has lost bytes that the owner still reads through the
    // mapping (another process cut it short), so that touching them faults.
    virtual bool filePagesLost() const noexcept = 0;

protected:
    ~MappingOwner() = default;
};

// The handler of SIGBUS for the cell streams' file mappings. A page of a shared
// file mapping that lies past the end of the file (another process shrank it)
// or finds no space faults with SIGBUS; inside a watched mapping the handler
// puts a zero page over the faulting page and tells the owner, so the copy
// completes and the owner's next check fails. The handler is installed with the
// first watched mapping and stays.
//
// Chaining
//   A fault at any other address, and a SIGBUS sent by kill or raise, go to the
//   handler that was there before. A handler installed after this one sees a
//   fault first: one that passes it on by calling this handler needs nothing
//   more; one that puts this handler back and raises the signal again (Python's
//   faulthandler does) sends a SIGBUS with no address. Such a signal, sent by
//   this process while the file of a watched mapping has lost pages, is taken
//   for that re-raise and ignored: the faulting access runs again and faults
//   into this handler, which then sees the address.
//
// A fixed table of mappings, so the handler reads it without locks and without
// memory that can go away under it; when it is full, watch says no and the
// stream reads and writes without a mapping.
struct MappingFaults {
    // A slot for the owner's mapping at [begin, begin + length), or -1.
    static int watch(MappingOwner* owner, char* begin, std::size_t length);
    // The mapping of a slot moved or changed its length.
    static void move(int slot, char* begin, std::size_t length);
    // The mapping of a slot is gone.
    static void forget(int slot);
};

#endif
