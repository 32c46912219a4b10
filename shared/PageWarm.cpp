#include "shared/PageWarm.h"

#include <unistd.h>

namespace Tavro {

void touchPages(uint8_t* base, size_t length, bool write, const std::atomic<bool>* stop) {
    if (!base || length == 0) return;
    static const size_t page = size_t(sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096);
    volatile uint8_t* bytes = base;
    uint8_t sum = 0;
    for (size_t offset = 0; offset < length; offset += page) {
        // Checked every 64 pages: often enough to stop within a millisecond.
        if (stop && (offset / page) % 64 == 0 && stop->load(std::memory_order_relaxed)) return;
        const uint8_t value = bytes[offset];
        if (write) bytes[offset] = value;
        sum = uint8_t(sum + value);
    }
    volatile uint8_t sink = sum;
    (void)sink;
}

void PageWarmer::start(const uint8_t* base, size_t length) {
    stop();
    if (!base || length == 0) return;
    mStop.store(false);
    // Only read: the range may be written by another process meanwhile.
    mThread =
        std::thread([this, base, length] { touchPages(const_cast<uint8_t*>(base), length, false, &mStop); });
}

void PageWarmer::stop() {
    mStop.store(true);
    if (mThread.joinable()) mThread.join();
}

}  // namespace Tavro
