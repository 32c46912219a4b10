#pragma once
// Makes memory ready for use before a frame needs it. The first access to
// each page of a fresh mapping costs a fault (and, under a hypervisor with
// shadow page tables, more): about 10 ms for one 1584 x 1184 frame, paid by
// whichever frame touches the memory first. Touching one byte per page ahead
// of time, off the frame's path, moves that cost out of the first change a
// person makes.
//
// Threads: touchPages runs on the caller's thread; a PageWarmer touches on
// its own thread and is stopped (and joined) before the memory goes away.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace Tavro {

// Reads (or, with write, rewrites with its own value) one byte of every page
// of [base, base + length). Stops early when *stop becomes true.
void touchPages(uint8_t* base, size_t length, bool write, const std::atomic<bool>* stop = nullptr);

// Reads every page of a range on a thread of its own.
class PageWarmer {
public:
    PageWarmer() = default;
    ~PageWarmer() { stop(); }
    PageWarmer(const PageWarmer&) = delete;
    PageWarmer& operator=(const PageWarmer&) = delete;

    // Stops any earlier run, then reads [base, base + length) in the background.
    void start(const uint8_t* base, size_t length);
    // Ends the run and waits for its thread; the range may be unmapped after.
    void stop();

private:
    std::thread mThread;
    std::atomic<bool> mStop{false};
};

}  // namespace Tavro
