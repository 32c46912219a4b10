/*
 * Captures a display for the engine in a process of its own, taking orders over a Unix socket and
 * sharing pictures through a shared-memory segment. runService sets everything up in order, then
 * the main queue does the rest: the read source handles messages, and the timer's tick polls
 * requests, reports progress, revives stopped sources and refreshes the cursor. Sources are made
 * on a global queue, because that may take long, and handed back to the main queue through
 * PendingOpen. Every way of ending clears gRunning and leaves the main loop, after which shutdown
 * takes things down in a fixed order.
 */
#include "capture-service/CaptureService.h"

#include "capture-service/CgdsSource.h"
#include "capture-service/DamageWatch.h"
#include "capture-service/DisplayFollow.h"
#include "capture-service/FrameSink.h"
#include "capture-service/SckSource.h"
#include "capture-service/ServiceLog.h"
#include "capture-service/ServiceState.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/display/Display.h"
#include "shared/DebugEvent.h"
#include "shared/Screen.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Tavro::Service {
namespace {

namespace dispatch = platform::dispatch;
namespace pd = platform::display;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// About 60 ticks a second. The intervals below are checked on ticks or timed from them, so they
// are lower bounds: 30 ticks last 499.99998 ms, just short of a 500 ms beat, which may therefore
// fall on the 31st.
constexpr auto KTickInterval = std::chrono::nanoseconds(16666666);
constexpr auto KTickLeeway = std::chrono::nanoseconds(1000000);
constexpr auto KBeatEvery = 500ms;
constexpr auto KBlindAfter = 2s;
constexpr auto KReopenAfter = 500ms;
// Longest wait at shutdown for a source being made on a global queue.
constexpr auto KOpenDrainWait = 20s;
// sockaddr_un as the service fills it: family, then 104 bytes of path.
constexpr socklen_t KSocketAddressLength = socklen_t(offsetof(sockaddr_un, sun_path) + 104);

// A source being made on a global queue, shared with that block.
struct PendingOpen {
    std::mutex mutex;  // guards done, made and said
    std::condition_variable finished;
    bool done = false;
    std::unique_ptr<IMacSource> made;
    std::vector<ServiceLog::Line> said;  // the lines making it wrote
};

dispatch::Source gTimer;
dispatch::Source gReadSource;
dispatch::Source gWriteSource;  // resumed only while the sender holds an unsent tail
// Mirrors whether gWriteSource is resumed, so that resume and suspend strictly alternate. A plain
// bool, hence touched on the main queue only.
bool gWriteArmed = false;
CaptureMsgReader gMsgReader;
SteadyTime gLastBeat;
// The attempt under way, null when there is none. finishOpen compares against it to tell whether
// its result is still wanted.
std::shared_ptr<PendingOpen> gOpen;
// Since the last adopted source, an attempt to make one failed, saying
// gFailedSaid.
bool gOpenFailing = false;
std::vector<ServiceLog::Line> gFailedSaid;

// Does no more than flip the flag, since little else may be done inside a signal handler. The next
// tick sees it and stops the main loop.
void onSigterm(int) {
    gRunning.exchange(false);
}

void raisePriority() {
    errno = 0;
    const int old = getpriority(PRIO_PROCESS, 0);
    // Lower values mean higher priority, so -15 is tried first and -10 only when that is refused.
    // If both are refused, the service goes on at the priority it had, without a log line.
    for (const int wanted : {-15, -10}) {
        if (setpriority(PRIO_PROCESS, 0, wanted) == 0) {
            ServiceLog::out("helper priority raised (was " + std::to_string(old) + ", now " +
                            std::to_string(wanted) + ")");
            return;
        }
    }
}

// The connected, non-blocking capture socket; -1 after printing why not.
int connectCaptureSocket(const std::string& path) {
    if (path.size() > KMaxSocketPathBytes) {
        // Cut at 103 bytes it would name another socket.
        ServiceLog::err("socket path is longer than " + std::to_string(KMaxSocketPathBytes) +
                        " bytes: " + path);
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ServiceLog::err("failed to create socket");
        return -1;
    }
    // Zeroed, so that the path, which is copied without a terminator, ends in a NUL.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), KMaxSocketPathBytes));
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), KSocketAddressLength) != 0) {
        ServiceLog::err("failed to connect to main process");
        close(fd);
        return -1;
    }
    // Made non-blocking only now: the connect above ran in blocking mode and its result is final,
    // while later reads and sends must not stall the main queue.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// The display's pixel size and scale at start-up.
void measureDisplayAtStart(const VyScreen::Snapshot& snap) {
    // Tries three places in turn: the snapshot's record, the display's current mode, and the plain
    // pixel counts. The last knows no scale, so it keeps the record's, or 1.0 without a record.
    int32_t width = 0, height = 0;
    double scale = 1.0;
    const auto record = std::find_if(snap.displays.begin(), snap.displays.end(),
                                     [](const VyScreen::Display& d) { return d.id == gDisplayID; });
    if (record != snap.displays.end()) {
        width = record->pixelW;
        height = record->pixelH;
        scale = record->scale;
        if (!record->modeFallback) gCGDisplayModeWorked = true;
    }
    if (record == snap.displays.end() || width == 0 || height == 0) {
        if (const auto mode = pd::copyDisplayMode(gDisplayID)) {
            width = int32_t(mode->pixelWidth);
            height = int32_t(mode->pixelHeight);
            // Pixels per point: a mode 2880 pixels and 1440 points wide gives 2.0. A width of zero
            // would divide by zero, so the scale found so far stays.
            if (mode->width != 0) scale = double(mode->pixelWidth) / double(mode->width);
            gCGDisplayModeWorked = true;
        } else {
            width = int32_t(pd::displayPixelsWide(gDisplayID));
            height = int32_t(pd::displayPixelsHigh(gDisplayID));
        }
    }
    gWidth = width;
    gHeight = height;
    gScale = scale;
    ServiceLog::out("InitScale: " + decimal(scale * 100) + "%");
    ServiceLog::out("InitRes: " + std::to_string(width) + "x" + std::to_string(height));
}

// Sends whatever the sender still holds once the socket takes more.
void armSocketWriter() {
    // Resumed only for a tail, because a socket with room counts as writable all the time and the
    // handler would run without pause. The check of gWriteSource covers calls made before
    // runService has created it.
    if (gWriteArmed || !gWriteSource || gSender.pending() == 0) return;
    gWriteArmed = true;
    gWriteSource.resume();
}

void onWritable() {
    const int fd = gSocket.load();
    if (fd >= 0) gSender.flush(fd);
    // Suspends once the tail is gone or the socket has been given up; a partial flush leaves the
    // source armed for the next round.
    if (fd < 0 || gSender.pending() == 0) {
        gWriteArmed = false;
        gWriteSource.suspend();
    }
}

// Main queue only: sends, and arms the writable source for a tail.
void send(uint32_t kind, uint32_t value) {
    sendMessage(kind, value);
    armSocketWriter();
}

// The engine's request block changed.
void onRequest(uint32_t width, uint32_t height, FrameShm::Pixels pixels, uint32_t intervalUs) {
    // Zero in a field means no wish: a size counts only when both sides are given, and an interval
    // of 0 leaves the current one.
    if (width != 0 && height != 0) {
        const int32_t previousW = gResizeW;
        const int32_t previousH = gResizeH;
        // Clamped before the cast, as a value above INT32_MAX would turn negative in a signed
        // field.
        gResizeW = int32_t(std::min<uint32_t>(width, INT32_MAX));
        gResizeH = int32_t(std::min<uint32_t>(height, INT32_MAX));
        gPanelW.store(gResizeW, std::memory_order_relaxed);
        gPanelH.store(gResizeH, std::memory_order_relaxed);
        applyCaptureSizeRule(gWidth, gHeight);
        // A rebuild interrupts the capture, so it is done only when the size really differs from
        // the last one, the service runs with gAppleScale, and there is a source to rebuild.
        if ((gResizeW != previousW || gResizeH != previousH) && gAppleScale && gSource) {
            rebuildSource(gDisplayID, gWidth, gHeight);
        }
    }
    if (gWriter.mapped()) {
        // Each missing side falls back to the display's own. The max with 0 matters because a
        // negative size, such as -1, would become 4294967295 when made unsigned.
        gWriter.ensureCapacity(width ? width : uint32_t(std::max(gWidth, 0)),
                               height ? height : uint32_t(std::max(gHeight, 0)), pixels);
    }
    if (intervalUs != 0) {
        gIntervalUs = intervalUs;
        if (gSource) gSource->wantInterval(intervalUs);
    }
}

// The engine hears back only when the rebuild worked; a failure is logged and nothing is sent.
void restartStream() {
    ServiceLog::out("received RESTART_STREAM, restarting capture stream...");
    if (rebuildSource(gDisplayID, gWidth, gHeight)) {
        ServiceLog::out("stream restarted successfully");
        send(CaptureMsg::KStreamRestarted, 0);
    } else {
        ServiceLog::err("failed to restart stream, will retry");
    }
}

void mapReplacementSegment(uint32_t generation) {
    const std::string name = FrameShm::nameForGeneration(gShmName, generation);
    // gShmName changes only after the mapping succeeded, so a failed attempt leaves the name of
    // the last mapped segment as the base for the next one.
    if (gWriter.openSegment(name.c_str())) {
        gShmName = name;
        // The new segment's cursor block is written at the next tick.
        gPrevCGSCursorSeed = -1;
        send(CaptureMsg::KSegmentMapped, generation);
    } else {
        ServiceLog::err("could not map replacement segment " + name);
        send(CaptureMsg::KSegmentFailed, 0);
    }
}

void endRun() {
    // Cleared before the loop is stopped, so that a tick or a delayed reopen still to run finds
    // the service ending and starts nothing new.
    gRunning.store(false);
    dispatch::stop();
}

// The read source's handler: every complete message that arrived.
void readSocket() {
    const int fd = gSocket.load();
    // One wake-up may stand for several messages, so this reads until the socket has no complete
    // one left. Kinds not named here are skipped.
    for (;;) {
        CaptureMsg msg;
        switch (gMsgReader.next(fd, &msg)) {
            case CaptureMsgReader::Result::Message:
                if (msg.kind == CaptureMsg::KShutdown) {
                    ServiceLog::out("received SHUTDOWN from main process");
                    endRun();
                } else if (msg.kind == CaptureMsg::KRestartStream) {
                    restartStream();
                } else if (msg.kind == CaptureMsg::KNewSegment) {
                    mapReplacementSegment(msg.value);
                }
                continue;
            case CaptureMsgReader::Result::WouldBlock:
                return;
            case CaptureMsgReader::Result::Closed:
            case CaptureMsgReader::Result::Failed:
                ServiceLog::out("socket closed by main process");
                // A closed socket stays readable for good; without the cancel this handler would
                // be called again and again until the loop ends.
                gReadSource.cancel();
                endRun();
                return;
        }
    }
}

// Sends the low 32 bits of the grab count, so the figure wraps to 0 after 4294967295; a reader can
// rely on it changing, not on it growing.
void beat(SteadyTime now) {
    if (now - gLastBeat < KBeatEvery) return;
    gLastBeat = now;
    send(CaptureMsg::KGrabCount, uint32_t(gGrabCount.load()));
}

void blindWarning(SteadyTime now) {
    // Speaks at most once per adopted source, and not at all once any frame has been published;
    // adoptSource sets the flag and the start time afresh.
    if (!gSource || gBlindWarned || gFrameSeq.load() != 0 || now - gSourceStart < KBlindAfter) return;
    gBlindWarned = true;
    const std::string ms =
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now - gSourceStart).count());
    const uint64_t grabs = gGrabCount.load();
    // Tells two causes apart: frames arrive but none is judged changed, or none arrives at all,
    // where a missing Screen Recording permission is worth naming.
    if (grabs != 0) {
        ServiceLog::err(std::string(gSource->name()) + " delivered " + std::to_string(grabs) + " frames in " +
                        ms + "ms and none were published - damage detection (" +
                        DamageWatch::kindName(gWriter.damageKind()) + ") reports nothing has changed");
    } else {
        ServiceLog::err(
            std::string("no frame from ") + gSource->name() + " after " + ms + "ms" +
            (pd::preflightScreenCaptureAccess() ? "" : " - Screen Recording is not granted to this process"));
    }
}

void sourceHealth() {
    if (!gSource) return;
    const auto* cgds = dynamic_cast<const CgdsSource*>(gSource.get());
    const auto* sck = dynamic_cast<const SckSource*>(gSource.get());
    // A source that stopped by itself is restarted. One the user stopped from the system's
    // controls is left alone and only reported, since restarting it would override the user.
    if ((cgds && cgds->stopped()) || (sck && sck->stopped() && !sck->userStopped())) {
        checkDisplayChanged();
        // Read again because the run may have ended meanwhile, for instance through a signal; a
        // new stream would then be opened only to be torn down.
        if (!gRunning.load()) return;
        // Resolved from the display asked for at start, not from the one last used, as the set of
        // displays may have changed since.
        gDisplayID = resolveCaptureDisplay(gTargetDisplayID);
        const uint32_t id = gDisplayID;
        ServiceLog::out("capture stream stopped, restarting on display " + std::to_string(id));
        if (rebuildSource(gDisplayID, gWidth, gHeight)) {
            ServiceLog::out("capture stream recovered on display " + std::to_string(gDisplayID));
            send(CaptureMsg::KStreamRestarted, 0);
        } else {
            ServiceLog::err("could not restart capture on display " + std::to_string(id) + ", will retry");
        }
    } else if (sck && sck->userStopped() && !gUserStopReported) {
        gUserStopReported = true;
        ServiceLog::out("sharing stopped from the system's controls; telling the server");
        send(CaptureMsg::KUserStopped, 0);
    }
    // Looked up afresh: the rebuild above may have replaced gSource, leaving sck and cgds pointing
    // at a destroyed object. With a source running that the user has not stopped, the flag is
    // cleared, so that a later stop is reported again.
    const auto* current = dynamic_cast<const SckSource*>(gSource.get());
    if (current && !current->userStopped()) gUserStopReported = false;
}

void displayCheck() {
    if (!checkDisplayChanged()) return;
    // Sent before the rebuild and whatever its outcome, unlike in sourceHealth, where the message
    // follows a successful rebuild.
    send(CaptureMsg::KStreamRestarted, 0);
    if (rebuildSource(gDisplayID, gWidth, gHeight)) {
        ServiceLog::out("RestartStream: " + std::to_string(gWidth) + "x" + std::to_string(gHeight) + "[" +
                        decimal(gScale * 100) + "%]");
    } else {
        ServiceLog::err("failed to restart stream after resolution change, will retry");
    }
}

// Writes the system cursor into the segment's cursor block when its seed
// changed since the last look.
void updateCursorBlock() {
    if (!gWriter.mapped()) return;
    const int32_t seed = pd::currentCursorSeed();
    if (seed == gPrevCGSCursorSeed) return;
    // Noted before the image is fetched, so a cursor changing in the meantime shows a new seed at
    // the next tick. It also means that a cursor that could not be read is not tried again until
    // the seed changes.
    gPrevCGSCursorSeed = seed;
    pd::CursorImage cursor;
    const bool have = pd::currentSystemCursor(&cursor);
    gWriter.withCursorBlock([&](FrameShm::CursorBlock& block) {
        const int32_t w = cursor.pixelWidth;
        const int32_t h = cursor.pixelHeight;
        if (!have || w < 1 || h < 1 || w > int32_t(FrameShm::KCursorMaxSide) ||
            h > int32_t(FrameShm::KCursorMaxSide)) {
            FrameShm::markCursorMissing(block);
            return;
        }
        // The hot spot is scaled from points to pixels: an image 64 pixels and 32 points wide
        // gives 2.0, so a hot spot at 5 lands on 10. The clamp keeps it inside the image, here 0
        // to 63.
        const double perPointX = cursor.width > 0 ? double(w) / cursor.width : 1.0;
        const double perPointY = cursor.height > 0 ? double(h) / cursor.height : 1.0;
        const int32_t hotX = std::clamp(int32_t(cursor.hotX * perPointX), 0, w - 1);
        const int32_t hotY = std::clamp(int32_t(cursor.hotY * perPointY), 0, h - 1);
        // From here on each path must end in finishCursorImage or markCursorMissing, or the block
        // would be left half written.
        uint8_t* pixels = FrameShm::beginCursorImage(block);
        std::memset(pixels, 0, size_t(w) * size_t(h) * 4);
        if (!pd::drawCursorImage(cursor, pixels, size_t(w) * 4)) {
            FrameShm::markCursorMissing(block);
            return;
        }
        FrameShm::finishCursorImage(block, uint32_t(w), uint32_t(h), hotX, hotY, ++gCursorSeed);
    });
}

// Requests come first, so that the health checks below work with the sizes just asked for.
// gRunning is read again between steps because an earlier one, or a signal, may have ended the
// run.
void tick() {
    if (!gRunning.load()) {
        dispatch::stop();
        return;
    }
    const SteadyTime now = Clock::now();
    gWriter.pollRequest();
    beat(now);
    blindWarning(now);
    sourceHealth();
    if (gRunning.load()) displayCheck();
    if (gRunning.load()) updateCursorBlock();
    // Picks up tails left by sendMessage calls made off the main queue, which cannot arm the
    // writable source themselves.
    armSocketWriter();
    // At most one slot per tick, so that a frame never waits long for the
    // mapping lock.
    gWriter.prepareSlot();
}

void finishOpen(const std::shared_ptr<PendingOpen>& pending) {
    if (gOpen != pending) return;  // shutdown has taken it over
    gOpen.reset();
    // Must be cleared before a retry is scheduled, since openSourceAsync returns at once while it
    // is set.
    gSourceOpening.store(false);
    std::unique_ptr<IMacSource> made;
    std::vector<ServiceLog::Line> said;
    {
        std::lock_guard lock(pending->mutex);
        made = std::move(pending->made);
        said = std::move(pending->said);
    }
    if (made) {
        ServiceLog::write(said);
        // A rebuild may have installed a source while this one was being made; the older one is
        // stopped before it is replaced.
        if (gSource) gSource->stop();
        gSource = std::move(made);
        adoptSource("open");
        return;
    }
    // Retries follow every half second or so, hence a failure is logged only when it is the first
    // or says something other than the last one.
    if (!gOpenFailing || said != gFailedSaid) {
        ServiceLog::write(said);
        ServiceLog::err("could not open a capture stream, retrying");
    }
    noteFailedOpen(said);
    scheduleSourceReopen();
}

// Shutdown: a source still being made is waited for and discarded.
void dropPendingOpen() {
    // Moving gOpen out leaves it null, so a finishOpen still queued for this attempt finds a
    // mismatch and does nothing.
    const std::shared_ptr<PendingOpen> pending = std::move(gOpen);
    if (!pending) return;
    std::unique_ptr<IMacSource> made;
    std::vector<ServiceLog::Line> said;
    {
        std::unique_lock lock(pending->mutex);
        // The predicate also covers an attempt that finished before the wait began. On a timeout
        // made is empty, and the block on the global queue keeps the shared state alive until it
        // is through.
        pending->finished.wait_for(lock, KOpenDrainWait, [&] { return pending->done; });
        made = std::move(pending->made);
        said = std::move(pending->said);
    }
    // What the attempt said still belongs in the log.
    if (made || !gOpenFailing || said != gFailedSaid) ServiceLog::write(said);
    if (made) made->stop();
}

void registerDisplayCallback() {
    pd::setMainDispatcher(
        [](std::function<void()> work) { dispatch::async(dispatch::Queue::main(), std::move(work)); });
    pd::registerReconfigurationCallback(DisplayReconfigurationCallback, nullptr);
}

// The order matters: first whatever could start new work is cancelled, then the sources are
// stopped, and only then is the segment closed that frames go into.
void shutdown() {
    gTimer.cancel();
    gReadSource.cancel();
    gWriteSource.cancel();
    pd::removeReconfigurationCallback(DisplayReconfigurationCallback, nullptr);
    pd::setMainDispatcher(nullptr);
    dropPendingOpen();
    if (gSource) {
        gSource->stop();
        gSource.reset();
    }
    ServiceLog::out("stopped capture");
    gWriter.closeSegment();
    // Taken out of gSocket before it is closed, so that no later load yields a descriptor number
    // the system may already have reused. A tail not yet sent is dropped.
    const int fd = gSocket.exchange(-1);
    gSender.reset();
    if (fd >= 0) close(fd);
}

}  // namespace

// Expects the new source in gSource already. Resets the failure and blind-warning state, so that
// trouble with this source is logged as new.
void adoptSource(const char* event) {
    gOpenFailing = false;
    gFailedSaid.clear();
    // Before the sink: this source's first frame is never held back.
    gSourceShown.store(false, std::memory_order_release);
    gSource->setSink(&frameSink);
    const uint8_t tolerance = gWriter.adoptSource(gSource->deepSurface());
    gSourceStart = Clock::now();
    gBlindWarned = false;
    ServiceLog::out(std::string("surface is ") + (gSource->deepSurface() ? "10-bit" : "8-bit") +
                    ", damage tolerance " + std::to_string(tolerance) +
                    (gWriter.pixels() == FrameShm::Pixels::Gray8 ? " (gray)" : " (colour)"));
    emitCaptureInfo(event);
}

void openSourceAsync() {
    // Lets only one attempt run at a time; a second call while one is under way does nothing.
    if (gSourceOpening.exchange(true)) return;
    // Gathered here on the main queue, so that the block works on its own copy and does not read
    // the display globals from another thread.
    const MacSourceParams params = sourceParams(gDisplayID, gWidth, gHeight);
    auto pending = std::make_shared<PendingOpen>();
    gOpen = pending;
    dispatch::async(dispatch::Queue::global(dispatch::Qos::UserInitiated), [params, pending] {
        // What the attempt says is written on the main queue once it is
        // known whether it only repeats the last failure.
        std::vector<ServiceLog::Line> said;
        ServiceLog::holdLines(&said);
        std::unique_ptr<IMacSource> made = makeMacSource(params, &frameSink);
        ServiceLog::holdLines(nullptr);
        {
            std::lock_guard lock(pending->mutex);
            pending->made = std::move(made);
            pending->said = std::move(said);
            // Set under the lock together with the results: whoever sees done finds them complete,
            // and dropPendingOpen cannot miss the wake-up between its check and its wait.
            pending->done = true;
        }
        pending->finished.notify_all();
        dispatch::async(dispatch::Queue::main(), [pending] { finishOpen(pending); });
    });
}

void noteFailedOpen(const std::vector<ServiceLog::Line>& lines) {
    gOpenFailing = true;
    gFailedSaid = lines;
}

void scheduleSourceReopen() {
    dispatch::after(dispatch::Queue::main(), KReopenAfter, [] {
        // Checked when the delay is over, not when it is set: by then another path may have
        // supplied a source, or the run may have ended.
        if (!gSource && gRunning.load()) openSourceAsync();
    });
}

int runService(const ServiceArgs& args) {
    gVirtualCursor = args.virtualCursor;
    gLocalCursor = args.localCursor;
    gBackend = args.backend;
    gIntervalUs = args.intervalUs;
    gAppleScale = args.appleScale;
    gTargetDisplayID = args.targetDisplayID;
    gWriter.setTrustOsDamage(args.trustOsDamage);

    raisePriority();
    // Ctrl-C in a terminal reaches the whole foreground group, the engine included. The service
    // ignores it and ends when the engine says so or its socket closes.
    std::signal(SIGINT, SIG_IGN);
    // SIGTERM and SIGHUP (the engine's terminal gone) end the service the
    // orderly way, so that it lets go of the world as it exits.
    struct sigaction term {};
    term.sa_handler = onSigterm;
    sigemptyset(&term.sa_mask);
    sigaction(SIGTERM, &term, nullptr);
    sigaction(SIGHUP, &term, nullptr);

    const int fd = connectCaptureSocket(args.socketPath);
    if (fd < 0) return 1;
    gSocket.store(fd);

    gDisplayID = resolveCaptureDisplay(gTargetDisplayID);
    VyScreen::Snapshot snap = VyScreen::snapshot("helperInit");
    snap.subject = gDisplayID;
    ServiceLog::out(VyScreen::formatDebugSnapshot(snap));
    measureDisplayAtStart(snap);

    gShmName = args.shmName;
    // Fired on the main queue or, from a write, on the capture queue: the
    // send only queues what the socket does not take, the tick flushes it.
    gWriter.setOnTooSmall([](uint32_t, uint32_t) { sendMessage(CaptureMsg::KStreamRestarted, 0); });
    if (!gWriter.openSegment(gShmName.c_str())) {
        ServiceLog::err("failed to map frame shared memory " + gShmName);
        // Nothing else has been started yet, so giving up the socket is all the cleaning up
        // needed.
        gSocket.store(-1);
        close(fd);
        return 1;
    }
    sendMessage(CaptureMsg::KSegmentMapped, gWriter.generation());

    gWriter.setOnRequest(onRequest);
    registerDisplayCallback();
    // Polled once before the first open, so that a size or interval the engine has already asked
    // for is in place when openSourceAsync gathers its parameters.
    gWriter.pollRequest();

    openSourceAsync();

    const dispatch::Queue main = dispatch::Queue::main();
    gReadSource = dispatch::Source::read(fd, main);
    gReadSource.setEventHandler(readSocket);
    gWriteSource = dispatch::Source::write(fd, main);
    gWriteSource.setEventHandler(onWritable);
    gTimer = dispatch::Source::timer(main);
    gTimer.setTimer(std::chrono::nanoseconds(0), KTickInterval, KTickLeeway);
    gTimer.setEventHandler(tick);
    // Set one interval back, so that the very first tick sends a beat.
    gLastBeat = Clock::now() - KBeatEvery;
    gReadSource.resume();
    gTimer.resume();
    // Blocks until dispatch::stop is called, by endRun or by a tick that finds gRunning cleared.
    dispatch::run();

    shutdown();
    return 0;
}

}  // namespace Tavro::Service
