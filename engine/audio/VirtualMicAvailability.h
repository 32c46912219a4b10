#pragma once
// Whether the virtual microphone could open, asked of the transport (with
// the broker transport: a ping of the audio broker) on a thread of its own,
// so that the engine's main thread and the sessions read the last answer and
// never wait for a broker that is slow or does not answer.
//
// The thread asks while the answer is wanted: it asks again refreshMs after
// each answer for as long as someone read it within the last idleAfterMs,
// then sleeps until the next read. A read gets the last answer at once; only
// the first read, and a read that finds the thread asleep, wait for a fresh
// answer, and then for freshWaitMs at most, once per question (the last
// answer, or before the first one kind 1 with no message, when none came in
// time).
//
// Threads: latest() from any thread, concurrently. The thread is the only
// one that calls the transport's support(); the destructor waits for a
// question under way to end.
#include "engine/audio/IVirtualMicTransport.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace Tavro {

class VirtualMicAvailability {
public:
    struct Options {
        int refreshMs = 500;     // between answers while wanted
        int idleAfterMs = 5000;  // no read for this long: stop asking
        int freshWaitMs = 150;   // the longest a read waits for a fresh answer
    };

    explicit VirtualMicAvailability(std::shared_ptr<IVirtualMicTransport> transport);
    VirtualMicAvailability(std::shared_ptr<IVirtualMicTransport> transport, Options options);
    ~VirtualMicAvailability();

    VirtualMicAvailability(const VirtualMicAvailability&) = delete;
    VirtualMicAvailability& operator=(const VirtualMicAvailability&) = delete;

    // The last answer of the transport's support().
    VirtualMicSupport latest() const;

private:
    using Clock = std::chrono::steady_clock;

    void run();

    const std::shared_ptr<IVirtualMicTransport> mTransport;
    const Options mOptions;

    mutable std::mutex mMutex;  // guards everything below
    mutable std::condition_variable mChanged;
    VirtualMicSupport mAnswer;          // kind 0 until the first answer
    uint64_t mAnswers = 0;              // answers so far
    mutable Clock::time_point mReadAt;  // the last read
    mutable uint64_t mOverdue = 0;      // the question a reader waited for in vain
    bool mAsleep = false;               // the thread waits for a read
    bool mStop = false;

    std::thread mThread;
};

}  // namespace Tavro
