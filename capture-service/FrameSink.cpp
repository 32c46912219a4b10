/*
 * Takes each grab from a capture source, lets the rotation hold decide how it is written, passes
 * it to the shared writer and announces published frames to the engine. A blank or heightless grab
 * skips the hold. The frame is marked as shown before its number is taken and sent, and the
 * writer's baselines are settled only after the message, so that work does not delay the engine.
 */
#include "capture-service/FrameSink.h"

#include "capture-service/ServiceState.h"

namespace Tavro::Service {
namespace {

RotationHold gRotationHold;

// 1 landscape, -1 portrait, 0 square within 2 % or unknown.
int orientation(double aspect) {
    // Written as a negated test so that NaN also counts as unknown, along with 0 and negatives.
    // For example 1920 / 1080 = 1.78 gives 1 and 1000 / 990 = 1.01 gives 0.
    if (!(aspect > 0)) return 0;
    return aspect > 1.02 ? 1 : aspect < 0.98 ? -1 : 0;
}

}  // namespace

RotationHold& rotationHold() {
    return gRotationHold;
}

RotationHold::Write RotationHold::decide(double frameAspect, double panelAspect, uint64_t captureNs) {
    const int panel = orientation(panelAspect);
    if (panel != 0) {
        if (mPanel != 0 && panel != mPanel) mTurned = true;
        mPanel = panel;
    }
    const int frame = orientation(frameAspect);
    if (frame != 0 && panel != 0 && frame != panel) {
        if (mTurned) {
            // 0 in mStartNs means no hold, so a capture time of 0 is stored as 1.
            if (mStartNs == 0) mStartNs = captureNs ? captureNs : 1;
            // The first comparison catches a capture time before the start, where the unsigned
            // subtraction would wrap to a huge value and end the hold at once.
            if (captureNs < mStartNs || captureNs - mStartNs < KHoldNs) return Write::Drop;
            // The display has not followed the turn: from now on its frames
            // are what there is to show.
            mTurned = false;
            mPendingFull = false;
            return Write::Full;
        }
    } else {
        // The flag is consumed a few lines below in this same call, so the frame that ends the
        // hold is itself the one written whole.
        if (mStartNs != 0) mPendingFull = true;
        mStartNs = 0;
        if (frame != 0 && frame == panel) mTurned = false;
    }
    const bool full = mPendingFull;
    mPendingFull = false;
    return full ? Write::Full : Write::Plain;
}

bool frameSink(const Grab& grab) {
    gGrabCount.fetch_add(1, std::memory_order_relaxed);
    uint16_t result = 0;
    if (grab.blank || grab.height <= 0) {
        result = gWriter.write(grab);
        if (grab.blank) return true;
    } else {
        const double frameAspect =
            grab.contentAspect > 0 ? grab.contentAspect : double(grab.width) / grab.height;
        const int32_t panelW = gPanelW.load(std::memory_order_relaxed);
        const int32_t panelH = gPanelH.load(std::memory_order_relaxed);
        const double panelAspect = panelW > 0 && panelH > 0 ? double(panelW) / panelH : 0;
        RotationHold::Write how = gRotationHold.decide(frameAspect, panelAspect, grab.captureNs);
        if (how == RotationHold::Write::Drop) {
            // A drop is honoured only once this source has had a frame published; before that the
            // frame goes out whole.
            if (gSourceShown.load(std::memory_order_acquire)) return false;
            how = RotationHold::Write::Full;
        }
        if (how == RotationHold::Write::Full) {
            // The whole frame as damage, without moves: a copy on the stack.
            Grab whole = grab;
            whole.dirty.markAll();
            whole.full = true;
            whole.moves.clear();
            result = gWriter.write(whole);
        } else {
            result = gWriter.write(grab);
        }
    }
    if (result != FrameWriter::KPublished) return false;
    gSourceShown.store(true, std::memory_order_release);
    const uint64_t seq = gFrameSeq.fetch_add(1, std::memory_order_acq_rel) + 1;
    sendMessage(CaptureMsg::KFramePublished, uint32_t(seq));
    // The engine has been told; the baselines take the frame now.
    gWriter.settle();
    return true;
}

}  // namespace Tavro::Service
