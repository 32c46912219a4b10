#pragma once
// The macOS capture back end. It captures nothing itself: it creates the
// frame segment, listens on the capture socket, starts the capture service
// (TavroCaptureService) as a child process, and serves the frames the service
// publishes into the segment, with their damage, screen moves and cursor. It
// supervises the service: a service that dies is restarted in place, one
// that falls silent is asked to rebuild its stream and, when that goes
// unanswered, the whole back end asks to be rebuilt (rebuildRequested).
// While no display is online it cannot capture: it says so once, serves no
// frame (captureLost), and leaves the service to wait for a display rather
// than starting it again; the first frame afterwards ends the loss.
//
// The work is spread over four files by concern: MacCaptureService.cpp
// (segment, socket, the service's life), MacCaptureFrames.cpp (taking and
// adopting frames, geometry queries), MacCaptureDamage.cpp (damage and
// moves) and MacCaptureCursor.cpp (cursor, pointer, the virtual cursor).
//
// Threads: the frame bus calls every operation under its capture lock, one at
// a time, except waitForFrame, which the producer calls without the lock: it
// reads only atomics and the segment's `latest` (under mSegmentLock, which
// the segment's replacement also takes) and polls the socket.

#include "engine/base/CaptureBackend.h"
#include "engine/frame/Cursor.h"
#include "engine/frame/Damage.h"
#include "engine/frame/Image.h"
#include "engine/frame/Region.h"
#include "engine/frame/ScreenMoves.h"
#include "engine/frame/SysCapture.h"
#include "engine/mac/CaptureFactory.h"
#include "engine/mac/CaptureSocket.h"
#include "engine/mac/FrameSegment.h"
#include "engine/mac/MacCursor.h"
#include "shared/CaptureMsg.h"
#include "shared/DirtyRects.h"
#include "shared/PageWarm.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Tavro {

// The segment slot's move list and the frame model's are the same 196 bytes,
// so a slot's moves are taken over by copying the bytes.
static_assert(sizeof(MoveList) == sizeof(ScreenMoves) &&
                  offsetof(MoveList, count) == offsetof(ScreenMoves, count) &&
                  sizeof(MoveRecord) == sizeof(ScreenMoves::Move),
              "a slot's moves and ScreenMoves share one layout");

// DirtyRects as frame damage: the whole width x height frame when all, else
// each rectangle clamped to the frame, empty ones skipped.
void dirtyRegion(const DirtyRects& dirty, int32_t width, int32_t height, Region& out);
// The service's damage as the helper branch takes it: rectangles clamped to
// the frame, widened to the 16-pixel grid (left and top down, right and
// bottom up, then limited to the frame), added to out. scratch is reused
// storage.
void helperRegion(const DirtyRects& dirty, int32_t width, int32_t height, DirtyRects& scratch, Region& out);

class MacCapture final : public SysCapture {
public:
    // Backend names by number 1 to 6; anything else is "auto".
    static const char* backendName(int backend);

    // Time-outs of the service's supervision, nanoseconds.
    static constexpr int64_t KSilenceNs = 2'000'000'000;        // silence before recovery
    static constexpr int64_t KRestartAnswerNs = 3'000'000'000;  // RestartStream answer
    static constexpr int64_t KAuditNs = 2'000'000'000;          // between two audits
    static constexpr int KConnectMs = 5000;
    // The picture asked of the service without a resize until it has sent
    // a frame, in pixels.
    static constexpr int32_t KDefaultWidth = 1584;
    static constexpr int32_t KDefaultHeight = 1184;
    static constexpr int KHeartbeatMs = 500;  // the service's heartbeat, for the log line
    // Frames stopped this long before the display list is read for a lost
    // capture, and the least time between two readings, nanoseconds.
    static constexpr int64_t KLossCheckNs = 500'000'000;

    explicit MacCapture(const MacCaptureConfig& config);
    ~MacCapture() override;

    // ---- SysCapture ----------------------------------------------------
    bool init() override;
    // Ends init's wait for the service's first frame and makes the
    // service's stop short (a stopping engine does not wait for a service
    // that never delivered). Any thread.
    void abandonInit() override;
    void clean() override;
    Size getResolution() override;
    bool captureRect(const Rect& rect, Image* image) override;
    bool captureScreen(Image* image) override;
    void setFrameIntervalUs(int64_t us) override;
    bool frameWaitSupported() const override { return true; }
    bool waitForFrame(int32_t ms) override;
    Region getDamagedRegion() override;
    ScreenMoves getMovedRegions() override { return mPublishedMoves; }
    bool captureCursor(Image* image, std::vector<uint8_t>& mask, int32_t& hotX, int32_t& hotY) override;
    bool hasCursorChanged() override;
    void getCursorPos(int32_t& x, int32_t& y) override;
    bool pointerGeometry(PointerGeometry& geometry) override;
    uint64_t getCursorSeed() const override;
    double getScaleFactor() const override;
    Size getNativeResolution() const override;
    bool setResize(int32_t w, int32_t h) override;
    bool hasResolutionChangeSys() override;
    bool captureUnchanged() override;
    bool captureScreenArea(Image* image, const Region& area) override;
    // Lost while no display is online: the list is read once frames have
    // stopped for KLossCheckNs, at most every KLossCheckNs. The current
    // frame is dropped and frames captured before are refused; the first
    // frame captured afterwards ends the loss. Each change says one line.
    bool captureLost() override;

    // ---- Service, socket and segment ------------------------------------
    // One whole message from the service, without blocking.
    bool receive(CaptureMsg& msg);
    bool memSetup(uint32_t width, uint32_t height);
    bool memEnsure(uint32_t width, uint32_t height);
    void memClean();
    bool helperSpawn();
    void helperKill();
    bool helperRestart();
    void helperRecover();
    // The liveness check: the service runs (servicePid becomes -1 when not).
    bool serviceAlive();
    // Records the running service's pid (-1: none), also for a lost window
    // server's end (WindowServer.h).
    void setServicePid(pid_t pid);
    // Writes the request block when any wanted value differs from it.
    void requestUpdate();

    // ---- Frames ----------------------------------------------------------
    bool acquireFrame(int32_t waitMs);
    void adoptFrame(const FrameShm::Consumer::Frame& frame);
    bool waitFrameReady(int32_t ms);

    // ---- Cursor ----------------------------------------------------------
    // The pointer in frame pixels.
    void cursorInFrame(int32_t& x, int32_t& y);
    // The pointer in 1/64 points, for the frame bus's pointer feed (any thread).
    static bool readMacPointer(int32_t* x, int32_t* y);

    // ---- Observers for tests --------------------------------------------
    pid_t servicePid() const { return mServicePid; }
    const std::string& segmentName() const { return mSegmentName; }
    uint32_t generation() const { return mGeneration; }
    const std::string& socketPath() const { return mSocket.path(); }
    const std::string& socketFolder() const { return mSocket.folder(); }
    FrameShm::Layout* segment() const { return mMapping.layout(); }
    uint64_t slotBytes() const { return mSlotBytes; }
    uint64_t segmentLength() const { return mMapping.length; }
    int backend() const { return mBackend; }
    const Image& current() const { return mCurrent; }
    uint64_t frameSequence() const { return mFrameSeq; }
    bool forceFull() const { return mForceFull; }
    bool hasPrevious() const { return mHavePrevious; }
    const MacCursor* cursor() const { return mCursor.get(); }
    MacCursor* cursor() { return mCursor.get(); }
    int refusedConnections() const { return mSocket.refused(); }
    int connection() const { return mConnFd.load(); }
    bool heartbeatSeen() const { return mHeartbeatSeen.load(); }
    uint64_t messageCount() const { return mMessages; }
    uint64_t publishedCount() const { return mPublished; }
    // Called with every taken frame's publish time (monotonic ns) and the
    // clock at adoption; for the latency benchmark. Null: nothing.
    void setAdoptObserver(void (*observer)(uint64_t publishNs, uint64_t adoptNs, uint64_t mergeCount)) {
        mAdoptObserver = observer;
    }

private:
    // Request values (also the segment size init wants).
    uint32_t wantedWidth() const;
    uint32_t wantedHeight() const;
    FrameShm::Pixels wantedPixels() const;
    uint32_t wantedIntervalUs() const;
    // The display the capture target names, else the main display.
    uint32_t captureDisplay() const;
    bool sendMessage(uint32_t kind, uint32_t value);
    void closeConnection();
    // A StreamRestarted: the scale read again, the cursor cache dropped when
    // it moved, lastHeard now and resolutionChanged set (when there is a
    // size to report: knowsSize).
    void streamRestarted();
    // getResolution() is not 0 x 0: a frame has given a size (or a resize
    // names one). A change is reported only then, so that no session is
    // told 0 x 0.
    bool knowsSize();
    // Forgets the current frame, the previous copy and the pending damage,
    // sets forceFull and releases the held slot.
    void dropFrames();
    // A replacement segment could not be made: one line, and the back end
    // asks to be rebuilt.
    void segmentLost();
    // A SegmentFailed was read: remembered for the next acquisition, which
    // waits for the service to exit and restarts it.
    void noteSegmentFailed();
    // A heartbeat was seen and nothing came for KSilenceNs (recovery due).
    bool silentTooLong() const;
    // Takes the newest slot and adopts it; a refused slot is left (a line
    // says why), a blank one released and the current image emptied. While
    // the capture is lost, a slot captured before the loss is released
    // unused, and an adopted one ends the loss.
    bool takeNewest();
    // The capture is lost (no display is online): one line, the current
    // frame dropped. Nothing when it is lost already.
    void loseCapture();
    // Nothing can be captured: the display list reads, and no display is
    // on it. A list that cannot be read tells nothing either way.
    static bool noDisplayOnline();
    bool usable() const {
        return mCurrent.hasPixels() && mCurrent.size.width > 0 && mCurrent.size.height > 0;
    }
    void stampVirtualCursor(Image* image);
    void regenerateVirtualCursor();
    void virtualCursorDamage(Region& result);
    void audit(const Region& result, const char* label);

    // Paths and names.
    std::string mServicePath;
    std::string mSocketName;
    std::string mSegmentBase;
    std::string mSegmentName;
    uint32_t mGeneration = 0;
    int mBackend = CaptureSck;

    // Segment: the engine's own copies of its sizes, never read back.
    std::mutex mSegmentLock;  // guards the mapping's swap against waitForFrame
    FrameShm::Mapping mMapping;
    uint64_t mSlotBytes = 0;
    FrameShm::Consumer mConsumer;
    PageWarmer mSlotWarmer;  // reads the slots' pages ahead of the first frames

    // Service and socket.
    pid_t mServicePid = -1;
    CaptureSocket mSocket;
    std::atomic<int> mConnFd{-1};
    CaptureMsgReader mReader;
    CaptureMsgSender mSender;
    uint32_t mIntervalUs = 16667;
    // Read by waitForFrame as well: a silent service must get its recovery
    // even when no tick asks (a capture resized to a fixed size).
    std::atomic<int64_t> mLastHeardNs{0};
    std::atomic<bool> mHeartbeatSeen{false};
    std::atomic<bool> mGaveUp{false};
    std::atomic<bool> mAbandoned{false};  // abandonInit: nobody waits for this back end any more
    int64_t mSpawnNs = 0;
    int64_t mRestartAskedAtNs = 0;  // 0: none outstanding
    uint64_t mMessages = 0;
    uint64_t mPublished = 0;
    uint64_t mOsFrames = 0;
    // The service did not take a replacement segment: it must be restarted
    // on the new name, or it would write into none for good.
    bool mSegmentOrphaned = false;
    // A SegmentFailed read outside a segment replacement, not yet acted on.
    bool mSegmentFailed = false;

    // Loss of the capture (no display online).
    bool mLost = false;
    int64_t mLostAtNs = 0;     // when the loss was found
    int64_t mLastFrameNs = 0;  // when a frame was last adopted (or the service started)
    int64_t mLossCheckNs = 0;  // when the display list was last read for a loss

    // The current frame (borrowing the held slot's pixels).
    Image mCurrent;
    Size mFrameSize;
    Size mNativeSize;
    Size mResolution;
    uint64_t mFrameSeq = 0;
    double mScale = 1.0;
    std::atomic<bool> mReady{false};
    bool mCaptured = false;
    uint32_t mSlotFlags = 0;
    DirtyRects mDirty;
    ScreenMoves mMoves;
    FrameShm::Consumer::Frame mTaken;  // reused by every take
    void (*mAdoptObserver)(uint64_t, uint64_t, uint64_t) = nullptr;

    // Damage.
    Image mPrevious;
    bool mHavePrevious = false;
    Region mPending;
    bool mForceFull = true;
    Damage mDamage;
    ScreenMoves mPublishedMoves;
    int64_t mLastAuditNs = 0;
    DirtyRects mHelperRects;  // reused by the helper branch

    // Cursor.
    std::unique_ptr<MacCursor> mCursor;
    int32_t mStampedX = -1;
    int32_t mStampedY = -1;
    VirtualCursorParams mVirtual;
    double mVirtualScale = -1.0;
    std::vector<uint8_t> mVirtualImage;
};

}  // namespace Tavro
