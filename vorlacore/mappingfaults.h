#ifndef VORLACORE_MAPPINGFAULTS_H
#define VORLACORE_MAPPINGFAULTS_H

#include <cstddef>

class CellStream;

// The handler of SIGBUS for the cell streams' file mappings. A page of a shared
// file mapping that lies past the end of the file (another process shrank it)
// or finds no space faults with SIGBUS; inside a watched mapping the handler
// puts a zero page over the faulting page and turns the stream bad, so the copy
// completes and the stream's next check fails. Faults at any other address go
// to the handler that was there before. The handler is installed with the first
// watched mapping and stays.
//
// A fixed table of mappings, so the handler reads it without locks and without
// memory that can go away under it; when it is full, watch says no and the
// stream reads and writes without a mapping.
struct MappingFaults {
    // A slot for the stream's mapping at [begin, begin + length), or -1.
    static int watch(CellStream* stream, char* begin, std::size_t length);
    // The mapping of a slot moved or changed its length.
    static void move(int slot, char* begin, std::size_t length);
    // The mapping of a slot is gone.
    static void forget(int slot);

    // Called by the handler for a fault inside the stream's mapping.
    static void markDamaged(CellStream* stream);
};

#endif
