#pragma once
// The engine under both stream kinds: one thread per running stream that
// watches one display (X's screen through XScreenGrab, or a simulated
// display's picture), and when something changed and the interval has
// passed, refreshes a persistent output surface of the asked size and format
// and hands the frame, with its damage and moves, to the stream.
//
// The interval is the least time between two frames, not a clock: an X
// stream sleeps on its X connection until damage arrives and grabs at once
// when the last frame is at least an interval old (else as soon as it is).
// With nothing changing it looks at the world and the display list every
// 100 ms, and polls the pointer once an interval only while it shows the
// cursor. Simulated displays are looked at once an interval.
//
// A display that leaves the list ends its streams. X's screen that changes
// its size is followed: the first frame after the change is grabbed whole
// at the new size (then scaled to the asked size, when one is set), and a
// grab that failed, or met the change, is never delivered, so no frame holds
// pixels of the screen as it was before.
//
// With the cursor shown, X's cursor (X Fixes' image, its hot spot at the
// pointer) is drawn into X's frames: the pixels under it are kept and put
// back before the next refresh, a moved or changed cursor makes a frame of
// its own, and both the old and the new cursor area count as damage.
// Simulated displays draw no cursor.
//
// Threads: start/stop/reconfigure from any one thread at a time; deliver and
// stopped run on the producer's thread. No deliver starts after stop()
// returns. The surface handed to deliver is refreshed again only after
// deliver returned (streams deliver synchronously on their queue).

#include "platform/capture/CaptureSim.h"
#include "platform/capture/Surface.h"
#include "platform/display/Display.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform::capture::producer {

constexpr int KMaxRects = 64;
constexpr int KMaxMoves = 16;

enum class Status { Complete, Idle, Blank };

struct Frame {
    Status status = Status::Complete;
    uint32_t display = 0;
    Surface* surface = nullptr;  // null for surfaceless frames and blanks
    uint8_t* pixels = nullptr;   // the output pixels (also when surfaceless)
    size_t rowBytes = 0;
    int width = 0, height = 0;       // the output size
    bool whole = false;              // the whole frame changed (first frame)
    display::Rect dirty[KMaxRects];  // changed areas besides the moves (output pixels)
    int dirtyCount = 0;
    bool dirtyOverflow = false;      // more changes than fit: treat as whole
    display::Rect moved[KMaxMoves];  // move destinations (output pixels)
    int moveCount = 0;
    double dx = 0, dy = 0;                         // the one delta of the moves
    const sim::DisplayOptions* options = nullptr;  // how samples describe frames
    int failLocks = 0;                             // locks of this frame's pixels that fail (-1 all)
};

struct Settings {
    uint32_t display = 0;
    int width = 0, height = 0;  // output size; below 1: the display's
    uint32_t pixelFormat = KPixelFormatBGRA;
    uint32_t intervalUs = 16667;  // 0: 16667
    bool showCursor = true;
};

class FrameProducer {
public:
    using Deliver = std::function<void(const Frame&)>;
    // The stream ended without being asked: error and description name why
    // (the world's stop, or KDisplayGone when the display went away).
    using Stopped = std::function<void(long error, const std::string& description)>;
    static constexpr long KDisplayGone = -3815;

    FrameProducer(Settings settings, Deliver deliver, Stopped stopped);
    ~FrameProducer();  // stop()

    // Starts the thread. False (with *error) when the display is unknown or
    // X cannot be grabbed.
    bool start(std::string* error);
    void stop();
    // New settings from the next frame on, which is then whole.
    void reconfigure(const Settings& settings);
    uint32_t display() const;

    FrameProducer(const FrameProducer&) = delete;
    FrameProducer& operator=(const FrameProducer&) = delete;

    struct Core;

private:
    std::shared_ptr<Core> mCore;
};

}  // namespace platform::capture::producer
