// Sources and the loops that serve them: one for the main queue (served by
// run() on its thread) and one with a thread of its own for every other
// queue, which queues each handler run on the source's target queue.
#include "platform/dispatch/DispatchCore.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform::dispatch {
namespace {

// Whether handler runs stay on the main thread depends on this alone. loopFor() uses it when a
// source is made, so the choice holds for the source's whole life.
bool isMain(const Queue& queue) {
    return queue.core().kind == QueueKind::Main;
}

Loop& loopFor(const Queue& queue) {
    return isMain(queue) ? mainLoop() : backgroundLoop();
}

// The one test of whether a source may fire. The caller holds the loop's mutex, since these fields
// change from other threads. inFlight keeps a source to one run at a time: without it a descriptor
// that stays readable would queue a new run on each round until the first handler had drained it.
bool active(const Source::Core& s) {
    return s.registered && !s.cancelled && s.suspendCount == 0 && !s.inFlight;
}

}  // namespace

Loop& mainLoop() {
    static Loop* loop = new Loop(true);  // lives until exit
    return *loop;
}

Loop& backgroundLoop() {
    // The static initializer runs once even when several threads arrive together, so just one
    // serving thread is started. The wait of -1 puts no limit on a round, which then sleeps until
    // a descriptor, a timer or wake() ends it.
    static Loop* loop = [] {
        auto* made = new Loop(false);  // lives until exit, as its thread
        std::thread([made] {
            for (;;)
                made->round(Nanoseconds(-1));
        }).detach();
        return made;
    }();
    return *loop;
}

Loop::Loop(bool runsHandlers)
    : mRunsHandlers(runsHandlers), mWakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (mWakeFd < 0) {
        std::perror("dispatch: eventfd");
        std::abort();
    }
}

// The eventfd keeps its count, so a wake sent while the loop is between polls is not lost: the
// next ppoll() returns at once.
void Loop::wake() {
    const uint64_t one = 1;
    // A full counter already means "wake up"; nothing else can fail here.
    [[maybe_unused]] const ssize_t n = ::write(mWakeFd, &one, sizeof(one));
}

// One pass: collect what to wait for under the lock, sleep without it, then pick the due sources
// under the lock again and fire them. A negative maxWait means no limit, and zero only looks at
// what is ready now.
void Loop::round(Nanoseconds maxWait) {
    std::vector<pollfd>& fds = mFds;
    Clock::time_point wakeAt = Clock::time_point::max();
    {
        std::lock_guard<std::mutex> lock(mutex);
        mPolled.clear();
        fds.clear();
        // The wake descriptor holds slot 0, so mPolled[i] belongs to fds[i + 1]. Both lists must
        // grow together to keep that pairing.
        fds.push_back({mWakeFd, POLLIN, 0});
        for (const auto& s : mSources) {
            if (!active(*s)) continue;
            if (s->kind == Source::Core::Kind::Timer) {
                // Serve several timers with one wake-up: the latest moment at
                // which every due timer is still within its leeway.
                if (s->armed) wakeAt = std::min(wakeAt, s->deadline + s->leeway);
            } else if (!s->badFd) {
                fds.push_back({s->fd, short(s->kind == Source::Core::Kind::Read ? POLLIN : POLLOUT), 0});
                // The shared pointer keeps the source alive through the unlocked ppoll(), during
                // which cancel() may take it out of mSources.
                mPolled.push_back(s);
            }
        }
    }
    const Clock::time_point now = Clock::now();
    Nanoseconds wait = maxWait;
    if (wakeAt != Clock::time_point::max()) {
        // With one timer due at 10 ms with 5 ms of leeway and another due at 12 ms with none,
        // wakeAt is 12 ms and one wake-up serves both. A moment already past gives a wait of zero,
        // not a negative one that would read as no limit.
        const Nanoseconds untilTimer = std::max(Nanoseconds(0), wakeAt - now);
        wait = wait < Nanoseconds(0) ? untilTimer : std::min(wait, untilTimer);
    }
    timespec timeout{};
    timespec* timeoutPtr = nullptr;
    if (wait >= Nanoseconds(0)) {
        // 1.5 s becomes tv_sec 1 and tv_nsec 500000000.
        timeout.tv_sec = time_t(wait.count() / 1000000000);
        timeout.tv_nsec = long(wait.count() % 1000000000);
        timeoutPtr = &timeout;
    }
    // A null timeout blocks without limit. On an error such as an interrupting signal ready is
    // negative: the descriptors are passed over, but due timers are still served below.
    const int ready = ::ppoll(fds.data(), fds.size(), timeoutPtr, nullptr);
    if (ready > 0 && (fds[0].revents & POLLIN)) {
        uint64_t count = 0;
        // Reading sets the counter back to zero, so many wakes cost one round. Left unread, it
        // would make every later ppoll() return at once.
        [[maybe_unused]] const ssize_t n = ::read(mWakeFd, &count, sizeof(count));
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        mDue.clear();
        const Clock::time_point after = Clock::now();
        if (ready > 0) {
            for (size_t i = 0; i < mPolled.size(); ++i) {
                const short events = fds[i + 1].revents;
                const auto& s = mPolled[i];
                if (events & POLLNVAL) {
                    s->badFd = true;  // closed under the source: polling it would spin
                } else if (events != 0 && active(*s)) {
                    // Hang-ups and errors fire the handler too, as any event bit but POLLNVAL
                    // counts. active() was asked again because the source may have been suspended
                    // or cancelled during the sleep.
                    s->inFlight = true;
                    mDue.push_back(s);
                }
            }
        }
        for (const auto& s : mSources) {
            if (s->kind != Source::Core::Kind::Timer || !active(*s) || !s->armed || s->deadline > after)
                continue;
            if (s->interval > Nanoseconds(0)) {
                // Missed firings are folded into this one.
                const auto behind = (after - s->deadline) / s->interval;
                // Keeps the timer on its original grid. With a deadline of 100 ms, an interval of
                // 10 ms and the time now 135 ms, behind is 3 and the next deadline is 140 ms.
                s->deadline += s->interval * (behind + 1);
            } else {
                // A one-shot timer stays registered but silent until setTimer() arms it again.
                s->armed = false;
            }
            s->inFlight = true;
            mDue.push_back(s);
        }
        mPolled.clear();
    }
    // Fired outside the lock: handlers may resume, suspend or cancel sources.
    for (size_t i = 0; i < mDue.size(); ++i)
        fire(mDue[i]);
    mDue.clear();
}

// The background loop passes the run to the target queue, while the main loop runs it right here.
// Both ask about cancellation just before the handler, and both end in finishRun() even if the
// handler was skipped, since that clears inFlight and releases a waiting cancel handler.
void Loop::fire(const std::shared_ptr<Source::Core>& source) {
    if (!mRunsHandlers) {
        async(source->target, [source] {
            Loop& loop = *source->loop;
            bool run = false;
            {
                std::lock_guard<std::mutex> lock(loop.mutex);
                run = !source->cancelled;
            }
            if (run && source->handler) source->handler();
            loop.finishRun(source);
            // While in flight the source was left out of the poll set, so the loop may be asleep
            // without watching it. The main path needs no wake, because its next round builds the
            // set anew on the same thread.
            loop.wake();
        });
        return;
    }
    bool run = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        run = !source->cancelled;
    }
    if (run && mainStopRequested()) run = false;  // run() is returning: nothing more starts
    if (run && source->handler) source->handler();
    finishRun(source);
}

void Loop::finishRun(const std::shared_ptr<Source::Core>& source) {
    std::lock_guard<std::mutex> lock(mutex);
    source->inFlight = false;
    // A cancel() that came during the run left its handler for this point, so it is queued only
    // after the event handler has returned.
    if (source->cancelled) queueCancelHandler(source);
}

// Called with the mutex held.
void Loop::queueCancelHandler(const std::shared_ptr<Source::Core>& source) {
    if (!source->cancelHandler) return;
    std::function<void()> handler = std::move(source->cancelHandler);
    // Emptying the slot is what limits the cancel handler to one run, and it also lets go of what
    // the handler captured.
    source->cancelHandler = nullptr;
    async(source->target, [handler = std::move(handler)] { handler(); });
}

// Resumes balance suspends one for one. The call that first brings the count to zero registers the
// source; later ones find it in mSources and must not add it twice. A source cancelled before its
// start is never registered.
void Loop::resume(const std::shared_ptr<Source::Core>& source) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (source->suspendCount == 0) {
            std::fprintf(stderr, "dispatch: resume() of a source that is not suspended\n");
            std::abort();
        }
        if (--source->suspendCount == 0 && !source->registered && !source->cancelled) {
            source->registered = true;
            mSources.push_back(source);
        }
    }
    wake();
}

// Needs no wake: if the loop is polling this source now, the second active() check drops the
// event. A run already in flight is not stopped.
void Loop::suspend(const std::shared_ptr<Source::Core>& source) {
    std::lock_guard<std::mutex> lock(mutex);
    ++source->suspendCount;
}

void Loop::cancel(const std::shared_ptr<Source::Core>& source) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (source->cancelled) return;
        source->cancelled = true;
        if (source->registered) {
            source->registered = false;
            mSources.erase(std::find(mSources.begin(), mSources.end(), source));
        }
        // With a run in flight the cancel handler is left to finishRun(), so the two handlers do
        // not overlap.
        if (!source->inFlight) queueCancelHandler(source);
    }
    wake();
}

// Negative values count as zero, and a zero interval makes the timer fire once. The wake is needed
// because the loop may be sleeping towards an older, later deadline.
void Loop::setTimer(const std::shared_ptr<Source::Core>& source, Nanoseconds startDelay, Nanoseconds interval,
                    Nanoseconds leeway) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        source->deadline = Clock::now() + std::max(Nanoseconds(0), startDelay);
        source->interval = std::max(Nanoseconds(0), interval);
        source->leeway = std::max(Nanoseconds(0), leeway);
        source->armed = true;
    }
    wake();
}

// ---- Source ------------------------------------------------------------------

Source Source::timer(const Queue& target) {
    // Timers are never polled, so -1 stands in for the descriptor. Later calls reach the loop
    // through the core, and that loop's mutex guards the core's state.
    return Source(std::make_shared<Core>(Core::Kind::Timer, -1, target, &loopFor(target)));
}

Source Source::read(int fd, const Queue& target) {
    return Source(std::make_shared<Core>(Core::Kind::Read, fd, target, &loopFor(target)));
}

Source Source::write(int fd, const Queue& target) {
    return Source(std::make_shared<Core>(Core::Kind::Write, fd, target, &loopFor(target)));
}

void Source::setTimer(Nanoseconds startDelay, Nanoseconds interval, Nanoseconds leeway) {
    mCore->loop->setTimer(mCore, startDelay, interval, leeway);
}

void Source::setEventHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(mCore->loop->mutex);
    mCore->handler = std::move(handler);
}

void Source::setCancelHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(mCore->loop->mutex);
    mCore->cancelHandler = std::move(handler);
}

void Source::resume() {
    mCore->loop->resume(mCore);
}
void Source::suspend() {
    mCore->loop->suspend(mCore);
}
void Source::cancel() {
    mCore->loop->cancel(mCore);
}

bool Source::isCancelled() const {
    std::lock_guard<std::mutex> lock(mCore->loop->mutex);
    return mCore->cancelled;
}

}  // namespace platform::dispatch
