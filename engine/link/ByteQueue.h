#pragma once
// Byte FIFO under the link writer and the USB send and receive queues.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Tavro {

// The unread bytes are data[readPos, data.size()). Invariant: readPos is never
// greater than data.size(). Consumed bytes stay at the front until compaction,
// which happens only when the consumed front is at least KCompactBytes and at
// least half of data, or when it avoids a reallocation on append.
//
// Thread: not locked; its owner guards it (the link writer under its mutex).
struct ByteQueue {
    static constexpr size_t KCompactBytes = 65536;  // consumed front that triggers compaction

    std::vector<uint8_t> data;
    size_t readPos = 0;

    size_t unread() const { return data.size() - readPos; }
    bool empty() const { return readPos == data.size(); }
    const uint8_t* front() const { return data.data() + readPos; }

    // Moves the unread bytes to the front of data (or empties it) and sets
    // readPos to 0. Capacity is kept.
    void compact();
    // Grows data by count zero bytes, compacting first when that avoids a
    // reallocation; returns the start of the new tail, which the caller fills.
    // If fewer bytes came than reserved, the caller shrinks with dropTail().
    uint8_t* appendUninitialised(size_t count);
    // Removes the last count bytes (the unused part of a reserved tail).
    void dropTail(size_t count);
    // Appends a copy of the bytes, compacting first when that avoids a
    // reallocation.
    void append(const uint8_t* bytes, size_t count);
    // Drops count bytes (at most the unread count) from the front.
    void consume(size_t count);
    // Copies up to count unread bytes from the front into out and drops them;
    // returns how many.
    size_t take(void* out, size_t count);
    // Drops every byte; capacity is kept.
    void clear();
};

}  // namespace Tavro
