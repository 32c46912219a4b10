/*
 * A vector with a read offset serves as the FIFO: consuming advances the offset instead of moving
 * bytes, and the consumed front is reclaimed later in one move.
 */
#include "engine/link/ByteQueue.h"

#include <algorithm>
#include <cstring>

namespace Tavro {

void ByteQueue::compact() {
    if (readPos == 0) return;
    if (readPos >= data.size()) {
        data.clear();
    } else {
        const size_t left = data.size() - readPos;
        // Source and destination can overlap, hence memmove.
        std::memmove(data.data(), data.data() + readPos, left);
        data.resize(left);
    }
    readPos = 0;
}

uint8_t* ByteQueue::appendUninitialised(size_t count) {
    // With capacity 100, size 90, readPos 40 and count 30, compaction leaves 50 bytes, and 80 then
    // fit.
    if (readPos != 0 && data.size() + count > data.capacity()) compact();
    const size_t start = data.size();
    data.resize(start + count);
    return data.data() + start;
}

void ByteQueue::dropTail(size_t count) {
    // The clamp keeps the cut out of the consumed front, so readPos cannot pass the end.
    const size_t tail = std::min(count, unread());
    data.resize(data.size() - tail);
    if (readPos == data.size()) {
        data.clear();
        readPos = 0;
    }
}

void ByteQueue::append(const uint8_t* bytes, size_t count) {
    if (count == 0) return;
    if (readPos != 0 && data.size() + count > data.capacity()) compact();
    data.insert(data.end(), bytes, bytes + count);
}

void ByteQueue::consume(size_t count) {
    count = std::min(count, unread());
    if (count == unread()) {
        data.clear();
        readPos = 0;
        return;
    }
    readPos += count;
    // At least KCompactBytes consumed and at least half of data.
    if (readPos >= KCompactBytes && readPos * 2 >= data.size()) compact();
}

size_t ByteQueue::take(void* out, size_t count) {
    const size_t n = std::min(count, unread());
    if (n == 0) return 0;
    std::memcpy(out, front(), n);
    consume(n);
    return n;
}

void ByteQueue::clear() {
    data.clear();
    readPos = 0;
}

}  // namespace Tavro
