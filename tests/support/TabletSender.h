#pragma once
// A tablet sends its microphone from a device of its own: the test thread
// that stands in for it must not be held off the processor by the work
// beside it (busy loops, other tests), or it sends in bursts after gaps
// that no tablet makes and the engine is judged on a stream it never got.
//
// Thread: the calling thread only.
#include "platform/sys/AudioThread.h"

#include <algorithm>
#include <sched.h>
#include <sys/resource.h>

namespace Tavro::testing {

// While it lives, the calling thread is real-time (SCHED_FIFO) where the
// process may raise it, below the audio threads under test; otherwise it
// stays as it was. Threads it starts are not real-time.
class SendsAsTablet {
public:
    static constexpr int KPriority = platform::sys::KAudioPriority / 2;

    SendsAsTablet() {
        sched_param param{};
        param.sched_priority = KPriority;
        mRaised = ::sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
    }
    ~SendsAsTablet() {
        if (!mRaised) return;
        sched_param param{};
        ::sched_setscheduler(0, SCHED_OTHER, &param);
    }
    SendsAsTablet(const SendsAsTablet&) = delete;
    SendsAsTablet& operator=(const SendsAsTablet&) = delete;

    bool raised() const { return mRaised; }

private:
    bool mRaised = false;
};

}  // namespace Tavro::testing
