// The capture service's life as the capture back end sees it: the frame
// segment (created, replaced, removed), the capture socket, starting,
// watching, restarting and stopping the service, and its messages.
#include "engine/base/ChildPrograms.h"
#include "engine/base/EngineLog.h"
#include "engine/base/Global.h"
#include "engine/mac/CaptureFactory.h"
#include "engine/mac/CaptureText.h"
#include "engine/mac/MacCapture.h"
#include "engine/mac/WindowServer.h"
#include "platform/display/Display.h"
#include "shared/Screen.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace Tavro {
namespace {

constexpr int KFirstFrameTries = 500;    // x 10 ms wait + 10 ms pause
constexpr int KRestartFrameTries = 100;  // x 10 ms wait + 10 ms pause
constexpr int KShutdownPolls = 30;       // x 100 ms
constexpr int KAbandonedPolls = 3;       // x 100 ms, for a service whose start was abandoned
constexpr int KKillPolls = 10;           // x 100 ms
constexpr int KRestartPauseMs = 500;
constexpr int64_t KReopenAnswerNs = 2'000'000'000;
// Names one segment set-up tries when others' objects hold them, and the
// refusals after which the engine says so (once per process).
constexpr int KNamesPerSetup = 4;
constexpr int KHeldNamesBeforeNotice = 3;

// Process-wide, per segment base: the highest generation whose name
// another's object held, so that a new back end does not begin on the same
// names; and how many names were refused in all.
std::mutex gHeldLock;
std::map<std::string, uint32_t> gHeldThrough;
int gHeldNames = 0;

uint32_t heldThrough(const std::string& base) {
    std::lock_guard<std::mutex> lock(gHeldLock);
    const auto it = gHeldThrough.find(base);
    return it == gHeldThrough.end() ? 0 : it->second;
}

void noteHeldName(const std::string& base, const std::string& name, uint32_t generation) {
    bool tell = false;
    {
        std::lock_guard<std::mutex> lock(gHeldLock);
        uint32_t& through = gHeldThrough[base];
        through = std::max(through, generation);
        tell = ++gHeldNames == KHeldNamesBeforeNotice;
    }
    if (tell)
        logErr("frame segment names are held by objects that are not this engine's (the last: " + name +
               "); moving on to later generations");
}

using captureText::decimal;
using captureText::nowNs;
using captureText::seconds;

void sleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string systemText() {
    return std::strerror(errno);
}

// In the forked child: the parent is threaded, so only async-signal-safe
// calls are made here (no stdio, no allocation).
[[noreturn]] void execFailed(int error) {
    static const char prefix[] = "exec failed: ";
    const char* text = strerrordesc_np(error);
    if (!text) text = "unknown error";
    ssize_t ignored = ::write(2, prefix, sizeof prefix - 1);
    ignored = ::write(2, text, std::strlen(text));
    ignored = ::write(2, "\n", 1);
    (void)ignored;
    ::_exit(1);
}

// A createSegment failure as "<step> failed: <system text>".
std::string segmentFailureLine(const std::string& error) {
    const size_t open = error.find('(');
    const size_t failed = error.find(") failed: ");
    if (open == std::string::npos || failed == std::string::npos) return error;
    return error.substr(0, open) + " failed: " + error.substr(failed + 10);
}

}  // namespace

const char* MacCapture::backendName(int backend) {
    static const char* const KNames[] = {"dda", "wgc", "gdi", "idd", "sck", "cgds"};
    return backend >= 1 && backend <= 6 ? KNames[backend - 1] : "auto";
}

MacCapture::MacCapture(const MacCaptureConfig& config)
    : mServicePath(config.servicePath),
      mSocketName(config.socketName),
      mSegmentBase(config.segmentBase),
      mBackend(config.backend),
      mCursor(std::make_unique<MacCursor>()) {
    mLastHeardNs = nowNs();
    mSpawnNs = mLastHeardNs;
}

MacCapture::~MacCapture() {
    clean();
}

// ---- Request values ----------------------------------------------------------

uint32_t MacCapture::wantedWidth() const {
    const int32_t resize = GCaptureResizeW.load();
    if (resize >= 1) return uint32_t(resize);
    return uint32_t(mFrameSize.width >= 1 ? mFrameSize.width : KDefaultWidth);
}

uint32_t MacCapture::wantedHeight() const {
    const int32_t resize = GCaptureResizeH.load();
    if (resize >= 1) return uint32_t(resize);
    return uint32_t(mFrameSize.height >= 1 ? mFrameSize.height : KDefaultHeight);
}

FrameShm::Pixels MacCapture::wantedPixels() const {
    return GFXMono && GFXMonoR && GFXMonoG && GFXMonoB ? FrameShm::Pixels::Gray8 : FrameShm::Pixels::BGRA32;
}

uint32_t MacCapture::wantedIntervalUs() const {
    return GCaptureFPS >= 1 ? uint32_t(1000000 / GCaptureFPS) : mIntervalUs;
}

void MacCapture::requestUpdate() {
    FrameShm::Layout* segment = mMapping.layout();
    if (!segment) return;
    FrameShm::writeRequest(segment, wantedWidth(), wantedHeight(), wantedPixels(), wantedIntervalUs());
}

uint32_t MacCapture::captureDisplay() const {
    const CaptureTarget target = GCaptureTarget.load();
    if (!target.primary && target.displayId != 0) return target.displayId;
    return platform::display::mainDisplayId();
}

// ---- init and clean ------------------------------------------------------------

bool MacCapture::init() {
    if (mServicePath.empty() || ::access(mServicePath.c_str(), X_OK) != 0) {
        logErr("helper not found or not executable: " + mServicePath);
        return false;
    }
    std::string version;
    const bool haveVersion = readProductVersion(&version);
    mBackend = resolveCaptureBackend(GCaptureBackend, haveVersion ? &version : nullptr);
    logOut(std::string("capturing through ") + backendName(mBackend) +
           (GCaptureBackend != CaptureAuto ? " as asked" : " (auto)"));
    // Without screen-recording permission the system gives the service no
    // picture at all and it can only retry: the engine says why at once.
    if (!SysCapture::checkPermission())
        logErr("screen recording is not permitted: the capture helper gets no picture until it is");

    // Slots big enough for the display as it is and for the size wanted.
    uint32_t width = wantedWidth();
    uint32_t height = wantedHeight();
    const uint32_t display = captureDisplay();
    for (const VyScreen::Display& d : VyScreen::enumerate("MacCapture")) {
        if (d.id != display || d.pixelW <= 0 || d.pixelH <= 0) continue;
        width = std::max(width, uint32_t(d.pixelW));
        height = std::max(height, uint32_t(d.pixelH));
    }
    if (!memSetup(width, height)) {
        logErr("failed to setup shared memory");
        return false;
    }

    std::string error;
    if (!mSocket.listen(mSocketName, &error)) {
        logErr(error);
        logErr("failed to setup socket");
        mSocket.close();
        memClean();
        return false;
    }
    logOut("capture helper link created");
    requestUpdate();

    if (!helperSpawn()) {
        logErr("failed to spawn helper process");
        closeConnection();
        mSocket.close();
        memClean();
        return false;
    }
    mSpawnNs = nowNs();
    mLastHeardNs = mSpawnNs;
    mGaveUp = false;
    mHeartbeatSeen = false;
    mMessages = mPublished = mOsFrames = 0;
    mRestartAskedAtNs = 0;
    mLastFrameNs = mSpawnNs;
    logOut("awaiting frame...");
    // With no display online the service has no frame to give; it keeps
    // trying to open a stream and delivers once a display is back. It is
    // left to do so: waiting for it, giving up and starting another would
    // only repeat the same failure, and its lines, until then.
    if (noDisplayOnline()) {
        loseCapture();
        return true;
    }

    for (int attempt = 0; attempt < KFirstFrameTries && !mAbandoned.load(); ++attempt) {
        if (acquireFrame(10)) {
            const double scale = getScaleFactor();
            mScale = scale > 0 ? scale : 1.0;
            logOut("received " + std::to_string((nowNs() - mSpawnNs) / 1'000'000) +
                   "ms: " + std::to_string(mFrameSize.width) + "x" + std::to_string(mFrameSize.height) + "[" +
                   decimal(mScale * 100) + "%]");
            mReady = true;
            return true;
        }
        sleepMs(10);
    }
    if (mAbandoned.load()) {
        logOut("capture start abandoned before the first frame");
        return false;
    }
    if (GCaptureBackend == CaptureAuto && mBackend == CaptureSck) {
        logErr("no frame received from ScreenCaptureKit for " + std::to_string(KFirstFrameTries * 10) + "ms");
        logErr("restarting helper with CGDisplayStream...");
        mBackend = CaptureCgds;
        if (helperRestart()) {
            logOut("activated CGDisplayStream fallback");
            return true;
        }
    }
    return false;
}

void MacCapture::abandonInit() {
    mAbandoned.store(true);
}

void MacCapture::clean() {
    helperKill();
    closeConnection();
    mSocket.close();
    dropFrames();
    memClean();
    logOut("stopped capture plugin");
}

// ---- Segment -------------------------------------------------------------------

bool MacCapture::memSetup(uint32_t width, uint32_t height) {
    uint64_t slotBytes = 0;
    if (!FrameShm::slotBytesFor(width, height, &slotBytes)) return false;
    mConsumer.release();
    mCurrent = Image();
    mReady = false;
    mSlotWarmer.stop();
    {
        std::lock_guard<std::mutex> lock(mSegmentLock);
        mCursor->attachBlock(nullptr);
        mConsumer.detach();
        FrameShm::closeMapping(&mMapping);
    }
    if (!mSegmentName.empty()) ::shm_unlink(mSegmentName.c_str());
    mSegmentName.clear();
    // A back end starts past the names this process found held by others.
    mGeneration = std::max(mGeneration, heldThrough(mSegmentBase));

    FrameShm::Mapping mapping;
    std::string error;
    for (int attempt = 1;; ++attempt) {
        ++mGeneration;
        const std::string name = mSegmentBase + "." + std::to_string(mGeneration);
        if (FrameShm::createSegment(name, mGeneration, slotBytes, &mapping, &error)) {
            mSegmentName = name;
            break;
        }
        // Read before anything else can change it: shm_open's answer.
        const bool held = errno == EEXIST;
        if (!held || attempt >= KNamesPerSetup) {
            logErr(segmentFailureLine(error));
            return false;
        }
        // The name survived createSegment's unlink: an object that is not
        // ours (another user's) holds it. The next generation's name is
        // tried; the service learns the name from the generation.
        noteHeldName(mSegmentBase, name, mGeneration);
    }
    // Created exclusively above; the owner and mode are checked all the
    // same before anything is written that another user could read.
    struct stat info {};
    if (::fstat(mapping.fd, &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 07777) != 0600) {
        logErr("shm_open failed: " + mSegmentName + " is not this user's private object");
        FrameShm::closeMapping(&mapping);
        ::shm_unlink(mSegmentName.c_str());
        mSegmentName.clear();
        return false;
    }
    std::lock_guard<std::mutex> lock(mSegmentLock);
    mMapping = mapping;
    mSlotBytes = slotBytes;
    mConsumer.attach(mMapping.base, mSlotBytes, FrameShm::KDataOffset);
    mCursor->attachBlock(&mMapping.layout()->cursor);
    // Every slot's pages are read once in the background, so that the first
    // frame taken from each slot does not pay for this mapping's first
    // touches.
    mSlotWarmer.start(mMapping.base + FrameShm::KDataOffset, size_t(mSlotBytes) * FrameShm::KSlotCount);
    return true;
}

bool MacCapture::memEnsure(uint32_t width, uint32_t height) {
    const FrameShm::Layout* segment = mMapping.layout();
    if (segment && mMapping.length >= FrameShm::segmentBytes(mSlotBytes) &&
        segment->header.magic == FrameShm::KMagic && segment->header.version == FrameShm::KVersion &&
        segment->header.slotCount == FrameShm::KSlotCount &&
        FrameShm::frameFits(width, height, FrameShm::Pixels::BGRA32, mSlotBytes)) {
        return true;
    }
    // A size no segment can hold leaves the segment as it is: nothing was
    // lost, so nothing is rebuilt.
    uint64_t slotBytes = 0;
    if (!FrameShm::slotBytesFor(width, height, &slotBytes)) return false;
    if (serviceAlive()) {
        if (!memSetup(width, height)) {
            segmentLost();
            return false;
        }
        if (!sendMessage(CaptureMsg::KNewSegment, mGeneration)) {
            logErr("failed to send Reopen for generation " + std::to_string(mGeneration));
            mSegmentOrphaned = true;
            return false;
        }
        const int64_t start = nowNs();
        bool mapped = false;
        while (!mapped && nowNs() - start < KReopenAnswerNs) {
            CaptureMsg msg;
            if (!receive(msg)) {
                sleepMs(2);
                continue;
            }
            if (msg.kind == CaptureMsg::KSegmentMapped && msg.value == mGeneration) mapped = true;
            if (msg.kind == CaptureMsg::KSegmentFailed) {
                logErr("helper gave up during Reopen");
                mSegmentOrphaned = true;
                return false;
            }
        }
        if (!mapped) {
            logErr("helper did not ACK Reopen " + std::to_string(mGeneration));
            mSegmentOrphaned = true;
            return false;
        }
    } else if (!memSetup(width, height)) {
        segmentLost();
        return false;
    }
    requestUpdate();
    return true;
}

void MacCapture::segmentLost() {
    // Without a segment nothing can be taken again and no acquisition would
    // replace it: the whole back end is rebuilt, which makes a new segment
    // and a new service (and keeps trying at the restart pace while
    // segments cannot be made).
    if (mGaveUp.exchange(true)) return;
    logErr("cannot create a replacement frame segment; rebuilding the capture plugin");
    rebuildRequested = true;
}

void MacCapture::memClean() {
    mCurrent = Image();
    mReady = false;
    mSlotWarmer.stop();
    {
        std::lock_guard<std::mutex> lock(mSegmentLock);
        mCursor->attachBlock(nullptr);
        mConsumer.release();
        mConsumer.detach();
        FrameShm::closeMapping(&mMapping);
    }
    mSlotBytes = 0;
    if (!mSegmentName.empty()) ::shm_unlink(mSegmentName.c_str());
    mSegmentName.clear();
}

// ---- The service ------------------------------------------------------------------

bool MacCapture::serviceAlive() {
    if (mServicePid <= 0) return false;
    int status = 0;
    const pid_t done = ::waitpid(mServicePid, &status, WNOHANG);
    if (done == mServicePid || (done == -1 && errno == ECHILD) || ::kill(mServicePid, 0) != 0) {
        setServicePid(-1);
        // A service whose X server went away: the engine's ends with it.
        if (done > 0) captureServiceEnded(status);
        return false;
    }
    return true;
}

void MacCapture::setServicePid(pid_t pid) {
    if (mServicePid > 0 && mServicePid != pid) forgetChildProgram(mServicePid);
    if (pid > 0) noteChildProgram(pid);
    mServicePid = pid;
    noteCaptureService(pid);
}

bool MacCapture::helperSpawn() {
    // Everything the child needs is made before fork: the engine is
    // threaded, so the child may only make async-signal-safe calls.
    const CaptureTarget target = GCaptureTarget.load();
    std::vector<std::string> args{"TavroCaptureService",
                                  mSocket.path(),
                                  mSegmentName,
                                  GCursorVirtual ? "1" : "0",
                                  GCursorHide ? "1" : "0",
                                  backendName(mBackend),
                                  std::to_string(GCaptureFPS),
                                  GTrustOsDamage ? "1" : "0",
                                  GAppleScale ? "1" : "0"};
    if (!target.primary && target.displayId != 0) {
        args.push_back("-D");
        args.push_back(std::to_string(target.displayId));
    }
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const char* path = mServicePath.c_str();

    const pid_t pid = ::fork();
    if (pid < 0) {
        logErr("fork failed: " + systemText());
        return false;
    }
    if (pid == 0) {
        // The forking thread's blocked signals would stay blocked in the
        // service; it expects the default mask.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(path, argv.data());
        execFailed(errno);
    }
    setServicePid(pid);
    errno = 0;
    const int old = ::getpriority(PRIO_PROCESS, id_t(pid));
    if (::setpriority(PRIO_PROCESS, id_t(pid), -15) == 0) {
        logOut("helper process priority raised (was " + std::to_string(old) + ", now -15)");
    } else if (::setpriority(PRIO_PROCESS, id_t(pid), -10) == 0) {
        logOut("helper process priority raised (was " + std::to_string(old) + ", now -10)");
    }
    logOut("capture helper spawned");

    std::string error;
    const auto alive = [](void* self) {
        MacCapture* capture = static_cast<MacCapture*>(self);
        return !capture->mAbandoned.load() && capture->serviceAlive();
    };
    const int conn = mSocket.acceptFrom(pid, KConnectMs, alive, this, &error);
    if (conn < 0) {
        logErr(error.empty() ? std::string("helper failed to connect within timeout") : error);
        helperKill();
        return false;
    }
    mReader.reset();
    mSender.reset();
    mConnFd = conn;
    return true;
}

bool MacCapture::sendMessage(uint32_t kind, uint32_t value) {
    const int fd = mConnFd.load();
    if (fd < 0) return false;
    CaptureMsg msg;
    msg.kind = kind;
    msg.value = value;
    return mSender.send(fd, msg);
}

void MacCapture::closeConnection() {
    const int fd = mConnFd.exchange(-1);
    if (fd >= 0) ::close(fd);
    mReader.reset();
    mSender.reset();
}

void MacCapture::helperKill() {
    if (mServicePid < 1) return;
    const pid_t pid = mServicePid;
    bool signalled = false;
    if (mConnFd.load() < 0 || !sendMessage(CaptureMsg::KShutdown, 0)) {
        logOut("failed to send SHUTDOWN, sending SIGKILL...");
        signalled = true;
    }
    const int polls = mAbandoned.load() ? KAbandonedPolls : KShutdownPolls;
    for (int poll = 0; !signalled && poll < polls; ++poll) {
        sleepMs(100);
        if (mSender.pending() > 0) mSender.flush(mConnFd.load());
        const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
        if (done == pid) {
            logOut("stopped capture process");
            setServicePid(-1);
            return;
        }
        if (done == -1) {
            logOut("stopped capture process already (waitpid " + systemText() + ")");
            setServicePid(-1);
            return;
        }
    }
    if (!signalled)
        logOut(mAbandoned.load()
                   ? "helper didn't exit within 300 ms of its abandoned start, sending SIGKILL..."
                   : "helper didn't exit within 3 seconds, sending SIGKILL...");
    ::kill(pid, SIGKILL);
    const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
    if (done == -1 && errno == ECHILD) {
        logOut("helper was already reaped");
    } else if (done == pid) {
        logOut("helper process terminated");
    } else {
        for (int poll = 0; poll < KKillPolls; ++poll) {
            sleepMs(100);
            const pid_t again = ::waitpid(pid, nullptr, WNOHANG);
            if (again == pid || (again == -1 && errno == ECHILD)) {
                logOut("helper process terminated (after retry)");
                break;
            }
        }
    }
    setServicePid(-1);
}

bool MacCapture::receive(CaptureMsg& msg) {
    const int fd = mConnFd.load();
    if (fd < 0) return false;
    if (mSender.pending() > 0) mSender.flush(fd);
    if (mReader.next(fd, &msg) != CaptureMsgReader::Result::Message) return false;
    mLastHeardNs = nowNs();
    ++mMessages;
    switch (msg.kind) {
        case CaptureMsg::KFramePublished:
            ++mPublished;
            break;
        case CaptureMsg::KGrabCount:
            mOsFrames = msg.value;
            mHeartbeatSeen = true;
            break;
        case CaptureMsg::KUserStopped:
            logOut("capture helper reports sharing stopped from the system's controls");
            sharingStopped = true;
            break;
        default:
            break;
    }
    if (mRestartAskedAtNs != 0) {
        logOut("capture helper is answering again");
        mRestartAskedAtNs = 0;
    }
    return true;
}

bool MacCapture::silentTooLong() const {
    return mHeartbeatSeen.load() && nowNs() - mLastHeardNs.load() >= KSilenceNs;
}

void MacCapture::dropFrames() {
    mConsumer.release();
    mCurrent = Image();
    mFrameSeq = 0;
    mReady = false;
    mCaptured = false;
    mPrevious = Image();
    mHavePrevious = false;
    mPending = Region();
    mForceFull = true;
}

void MacCapture::helperRecover() {
    if (mGaveUp.load()) return;
    const int64_t now = nowNs();
    if (mRestartAskedAtNs != 0) {
        if (now - mRestartAskedAtNs < KRestartAnswerNs) return;
        logErr("capture helper ignored a stream restart for " + seconds(now - mRestartAskedAtNs) +
               "s; rebuilding the capture plugin");
        mRestartAskedAtNs = 0;
    } else {
        logOut("\ncapture helper (" + std::string(backendName(mBackend)) + ") has not spoken for " +
               seconds(now - mLastHeardNs.load()) + "s and heartbeats every " + std::to_string(KHeartbeatMs) +
               "ms");
        logOut("    frames it published: " + std::to_string(mPublished) +
               ", frames the OS gave it: " + std::to_string(mOsFrames));
        logOut("    asking it to rebuild its stream...\n");
        if (sendMessage(CaptureMsg::KRestartStream, 0)) {
            mRestartAskedAtNs = now;
            dropFrames();
            return;
        }
        logErr("cannot reach the capture helper; rebuilding the capture plugin");
    }
    mGaveUp = true;
    rebuildRequested = true;
}

bool MacCapture::helperRestart() {
    // The engine is ending with its X server, which ended the service.
    if (endingWithWindowServer()) return false;
    logOut("\nRESTARTING HELPER PROCESS");
    helperKill();
    closeConnection();
    if (mAbandoned.load()) return false;
    sleepMs(KRestartPauseMs);
    requestUpdate();
    if (!helperSpawn()) {
        logErr("failed to respawn helper");
        return false;
    }
    // A fresh service: its silence is counted from now, and it starts on
    // the segment the engine holds.
    mSpawnNs = nowNs();
    mLastHeardNs = mSpawnNs;
    mHeartbeatSeen = false;
    mRestartAskedAtNs = 0;
    mSegmentOrphaned = false;
    mSegmentFailed = false;
    dropFrames();
    mLastFrameNs = mSpawnNs;
    // As at init: with no display online there is no frame to wait for.
    if (noDisplayOnline()) {
        loseCapture();
        return true;
    }

    for (int attempt = 0; attempt < KRestartFrameTries && !mAbandoned.load(); ++attempt) {
        if (waitFrameReady(10)) takeNewest();
        if (usable()) {
            const double scale = getScaleFactor();
            mScale = scale > 0 ? scale : 1.0;
            logOut("helper restart successful: " + std::to_string(mFrameSize.width) + "x" +
                   std::to_string(mFrameSize.height) + "@" + decimal(mScale) + "x (seq " +
                   std::to_string(mFrameSeq) + ")");
            mCursor->invalidateCache();
            resolutionChanged = true;
            mReady = true;
            return true;
        }
        sleepMs(10);
    }
    logErr("helper restarted but no frame received yet");
    return false;
}

}  // namespace Tavro
