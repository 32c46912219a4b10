#include "platform/capture/FrameProducer.h"

#include "platform/capture/CaptureWorld.h"
#include "platform/capture/XScreenGrab.h"
#include "platform/display/DisplayModel.h"
#include "platform/world/World.h"
#include "shared/FitRule.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace platform::capture::producer {
namespace {

using Clock = std::chrono::steady_clock;

// How long an X stream waits for damage before it looks at the world and the
// display list anyway (a stop, options, the display gone); any watched world
// file's change ends the wait at once.
constexpr auto KQuietCheck = std::chrono::milliseconds(1000);

// 8-bit channel to 10 bits with the ends kept: 0 -> 0, 255 -> 1023.
inline uint32_t widen(uint32_t c) {
    return (c << 2) | (c >> 6);
}

struct Backend {
    bool fromX = false;  // the display's picture is part of the X screen
    std::unique_ptr<x11::XScreenGrab> grab;
    world_::Picture picture;    // simulated displays
    SurfaceRef source;          // X: the persistent screen picture, the root's size
    int width = 0, height = 0;  // source size
    // X: the part of the screen the display shows (root pixels), the
    // display's own pixel size, and where that part lies in it.
    display::model::PixelArea area;
    display::model::PixelArea content;
    int displayWidth = 0, displayHeight = 0;
    // The display is the whole screen, pixel for pixel.
    bool direct() const {
        return area == display::model::PixelArea{0, 0, width, height} &&
               content == display::model::PixelArea{0, 0, width, height} && displayWidth == width &&
               displayHeight == height;
    }
    const uint8_t* pixels() const {
        return fromX ? static_cast<const uint8_t*>(source->baseAddress())
                     : reinterpret_cast<const uint8_t*>(picture.pixels.data());
    }
    size_t rowBytes() const { return fromX ? source->bytesPerRow() : size_t(width) * 4; }
};

// X's cursor as drawn into the screen picture: where, which image, and the
// pixels it covers, put back before the next refresh so that the picture
// itself never keeps a cursor.
struct CursorOverlay {
    bool drawn = false;
    x11::GrabRect rect;           // the screen pixels the drawn cursor covers
    std::vector<uint32_t> under;  // what they held, row by row (capacity kept)
    int32_t drawnX = INT32_MIN;   // pointer position it was drawn at
    int32_t drawnY = INT32_MIN;
    int32_t drawnSeed = 0;
    // The pointer and image as last polled.
    bool pointerOnScreen = false;
    int32_t pointerX = 0;
    int32_t pointerY = 0;
    bool haveImage = false;
    int32_t seed = 0;
    bool seedKnown = false;
    display::CursorImage image;
};

// Premultiplied ARGB over an opaque BGRA pixel (a uint32 0xAARRGGBB): each
// channel c + d x (255 - alpha) / 255, to the nearest.
inline uint32_t blendOver(uint32_t cursor, uint32_t screen) {
    const uint32_t inverse = 255 - (cursor >> 24);
    uint32_t out = 0xFF000000u;
    for (const int shift : {0, 8, 16}) {
        const uint32_t c = (cursor >> shift) & 0xFF;
        const uint32_t d = (screen >> shift) & 0xFF;
        out |= std::min<uint32_t>(255, c + (d * inverse + 127) / 255) << shift;
    }
    return out;
}

}  // namespace

struct FrameProducer::Core {
    Core() : wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Core() {
        if (wakeFd >= 0) ::close(wakeFd);
    }

    std::mutex mutex;  // guards settings, pendingSettings, stopping
    std::condition_variable wake;
    int wakeFd;  // signalled with wake: ends an X stream's wait on its connection
    // Set by the world's change listener: the X stream's wait ends and the
    // world and the display list are looked at.
    std::atomic<bool> worldChanged{false};
    uint64_t worldListener = 0;  // 0: none registered
    Settings settings;
    bool settingsChanged = false;
    bool stopping = false;
    std::thread thread;
    Deliver deliver;
    Stopped stopped;

    // Producer-thread state.
    Backend backend;
    Settings active;
    SurfaceRef output;  // the surface handed out (may be the X source itself)
    Frame frame;
    sim::DisplayOptions displayOptions;
    int64_t lastSeq = 0;
    int64_t stopSeq = 0;
    uint64_t seenChanges = 0;
    std::vector<world_::Op> pendingOps;
    std::vector<int32_t> colMap, rowMap;  // X: built by buildMaps
    bool wantWhole = true;
    CursorOverlay cursor;  // X only

    // X path: when the last frame was taken, the pointer last polled and
    // the world last looked at.
    Clock::time_point lastFrame{};
    Clock::time_point lastPointerPoll{};
    Clock::time_point lastCheck{};

    bool openBackend(std::string* error);
    // X: takes the display's area, content and size from the display list's
    // record; true when they changed (the output then follows).
    bool takeGeometry(const display::model::Record& record);
    bool makeOutput();
    // X: which source pixel each output column and row shows (-1: black),
    // for the output's size and the backend's geometry.
    void buildMaps();
    // X path: the screen changed its size; the grab, the screen picture and
    // the output follow it and the next frame is whole. False when the grab
    // cannot follow (the stream then ends).
    bool followScreen(std::string* error);
    // Wakes a waiting producer (stop, new settings).
    void signal();
    // X path: waits on the X connection until a frame may be taken (damage
    // is pending, or a whole frame is wanted, and the interval since the
    // last frame has passed), the pointer is due for a poll, the quiet check
    // is due, or settings changed. False when stopping.
    bool waitX();
    void readWorld(bool initial, long* stopError, std::string* stopText);
    void run();
    // False when the grab failed: the frame is not delivered (it could hold
    // pixels of the screen as it was before) and the next one is whole.
    bool produceX();
    bool pollCursor();
    void restoreCursor(x11::GrabRects* areas);
    void drawCursor(x11::GrabRects* areas);
    bool produceSim();
    // Where a conversion reads and writes: the source picture and the output
    // surface, with their rows, and whether the output is 10-bit.
    struct Pixels {
        const uint8_t* src;
        size_t srcRow;
        uint8_t* dst;
        size_t dstRow;
        bool deep;
    };
    Pixels pixels() const;
    void convert(const display::Rect& sourceRect, display::Rect* outRect);
    // X: refreshes the output from the screen picture inside sourceRect
    // (root pixels), or all of it with whole (the black outside the content
    // too), and gives the output rectangle it covers.
    void convertX(const display::Rect& sourceRect, bool whole, display::Rect* outRect);
    void addDirty(const display::Rect& r);
};

bool FrameProducer::Core::openBackend(std::string* error) {
    const auto model = display::model::current();
    const display::model::Record* record = display::model::find(*model, active.display);
    if (!record) {
        if (error) *error = "no display " + std::to_string(active.display);
        return false;
    }
    backend = Backend{};
    cursor.drawn = false;
    backend.fromX = record->xPicture;
    if (backend.fromX) {
        backend.grab = x11::XScreenGrab::open(sim::options().shm, error);
        if (!backend.grab) return false;
        backend.width = backend.grab->width();
        backend.height = backend.grab->height();
        backend.source = Surface::create(backend.width, backend.height, KPixelFormatBGRA);
        if (!backend.source) {
            if (error) *error = "cannot make the screen surface";
            return false;
        }
        takeGeometry(*record);
        return true;
    }
    const auto& modes = record->display.modes;
    const display::sim::Mode& mode =
        modes[size_t(std::clamp(record->display.mode, 0, int(modes.size()) - 1))];
    backend.width = mode.width;
    backend.height = mode.height;
    backend.picture.reset(active.display, backend.width, backend.height);
    return backend.width > 0 && backend.height > 0;
}

bool FrameProducer::Core::takeGeometry(const display::model::Record& record) {
    const auto& modes = record.display.modes;
    int dw = backend.width, dh = backend.height;
    if (!modes.empty()) {
        const display::sim::Mode& mode =
            modes[size_t(std::clamp(record.display.mode, 0, int(modes.size()) - 1))];
        dw = mode.width;
        dh = mode.height;
    }
    display::model::PixelArea area = record.xArea;
    display::model::PixelArea content = record.content;
    if (area.empty() || content.empty() || dw <= 0 || dh <= 0) {
        area = {0, 0, backend.width, backend.height};
        content = area;
        dw = backend.width;
        dh = backend.height;
    }
    // The display list catches up with a change of the screen's size within
    // its refresh: a record that still describes a larger screen is cut to
    // the screen there is, and fitted anew, so nothing beyond it is read.
    const int x1 = std::clamp(area.x, 0, backend.width), y1 = std::clamp(area.y, 0, backend.height);
    const int x2 = std::clamp(area.x + area.width, 0, backend.width);
    const int y2 = std::clamp(area.y + area.height, 0, backend.height);
    const display::model::PixelArea inside{x1, y1, x2 - x1, y2 - y1};
    if (!(inside == area)) {
        area = inside.empty() ? display::model::PixelArea{0, 0, backend.width, backend.height} : inside;
        const Tavro::FitGeometry g = Tavro::fitGeometry(area.width, area.height, dw, dh);
        area = {area.x + g.srcX, area.y + g.srcY, g.srcW, g.srcH};
        content = {g.contentX, g.contentY, g.contentW, g.contentH};
    }
    if (area == backend.area && content == backend.content && dw == backend.displayWidth &&
        dh == backend.displayHeight)
        return false;
    backend.area = area;
    backend.content = content;
    backend.displayWidth = dw;
    backend.displayHeight = dh;
    backend.grab->setArea({area.x, area.y, area.x + area.width, area.y + area.height});
    return true;
}

bool FrameProducer::Core::followScreen(std::string* error) {
    if (!backend.grab->followSize(error)) return false;
    backend.width = backend.grab->width();
    backend.height = backend.grab->height();
    backend.source = Surface::create(backend.width, backend.height, KPixelFormatBGRA);
    if (!backend.source) {
        if (error) *error = "cannot make the screen surface";
        return false;
    }
    // What the drawn cursor covered belongs to the old picture.
    cursor.drawn = false;
    output = SurfaceRef();
    wantWhole = true;
    // The display list may already know what the new screen shows.
    const auto model = display::model::current();
    if (const display::model::Record* record = display::model::find(*model, active.display)) {
        backend.area = {};
        takeGeometry(*record);
    }
    return makeOutput();
}

bool FrameProducer::Core::makeOutput() {
    const int nativeW = backend.fromX ? backend.displayWidth : backend.width;
    const int nativeH = backend.fromX ? backend.displayHeight : backend.height;
    const int w = active.width > 0 ? active.width : nativeW;
    const int h = active.height > 0 ? active.height : nativeH;
    if (backend.fromX && backend.direct() && w == backend.width && h == backend.height &&
        active.pixelFormat == KPixelFormatBGRA) {
        output = backend.source;
    } else if (!output || output->width() != w || output->height() != h ||
               output->pixelFormat() != active.pixelFormat || output.get() == backend.source.get()) {
        output = Surface::create(w, h, active.pixelFormat);
    }
    if (backend.fromX && output) buildMaps();
    return bool(output);
}

void FrameProducer::Core::buildMaps() {
    const int ow = output->width(), oh = output->height();
    const int dw = std::max(1, backend.displayWidth), dh = std::max(1, backend.displayHeight);
    const display::model::PixelArea& a = backend.area;
    const display::model::PixelArea& c = backend.content;
    const auto axis = [](std::vector<int32_t>& map, int out, int display, int contentAt, int contentLength,
                         int areaAt, int areaLength) {
        map.resize(size_t(out));
        for (int i = 0; i < out; ++i) {
            const int64_t at = int64_t(i) * display / out;  // the display pixel this output pixel shows
            if (at < contentAt || at >= contentAt + contentLength) {
                map[size_t(i)] = -1;
                continue;
            }
            map[size_t(i)] = int32_t(areaAt + (at - contentAt) * areaLength / contentLength);
        }
    };
    axis(colMap, ow, dw, c.x, c.width, a.x, a.width);
    axis(rowMap, oh, dh, c.y, c.height, a.y, a.height);
}

void FrameProducer::Core::readWorld(bool initial, long* stopError, std::string* stopText) {
    world::Json root;
    world::read(sim::KWorldFile, &root);
    const world::Json& entry = root["displays"][std::to_string(active.display)];
    displayOptions = world_::displayOptionsFrom(entry);
    if (displayOptions.failLocks != 0) {
        frame.failLocks = displayOptions.failLocks;
        // Taken once: the count lives on in this stream, not in the file.
        const std::string key = std::to_string(active.display);
        world::update(sim::KWorldFile, [&](world::Json& r) {
            world::Json displays = r["displays"];
            world::Json e = displays[key];
            e.set("failLocks", 0);
            displays.set(key, std::move(e));
            r.set("displays", std::move(displays));
        });
    }
    const world::Json& stop = entry["stop"];
    if (initial) {
        stopSeq = stop["seq"].toInt();
    } else if (stop["seq"].toInt() > stopSeq) {
        stopSeq = stop["seq"].toInt();
        *stopError = long(stop["error"].toInt());
        *stopText = stop["description"].toString();
    }
    for (const world::Json& o : entry["ops"].items()) {
        world_::Op op;
        if (!world_::opFrom(o, &op) || op.seq <= lastSeq) continue;
        lastSeq = op.seq;
        if (initial) {
            if (!backend.fromX) backend.picture.apply(op, nullptr);
        } else if (!backend.fromX) {
            pendingOps.push_back(op);
        }
    }
}

void FrameProducer::Core::addDirty(const display::Rect& r) {
    if (r.size.width <= 0 || r.size.height <= 0) return;
    if (frame.dirtyCount == KMaxRects) {
        frame.dirtyOverflow = true;
        return;
    }
    frame.dirty[frame.dirtyCount++] = r;
}

FrameProducer::Core::Pixels FrameProducer::Core::pixels() const {
    return {backend.pixels(), backend.rowBytes(), static_cast<uint8_t*>(output->baseAddress()),
            output->bytesPerRow(), output->pixelFormat() == KPixelFormatL10R};
}

// Refreshes the output from the source inside sourceRect (source pixels)
// and gives the output rectangle it covers.
void FrameProducer::Core::convert(const display::Rect& s, display::Rect* outRect) {
    const int ow = output->width(), oh = output->height();
    const int sw = backend.width, sh = backend.height;
    const int x1 = std::clamp(int(std::floor(s.origin.x * ow / sw)), 0, ow);
    const int y1 = std::clamp(int(std::floor(s.origin.y * oh / sh)), 0, oh);
    const int x2 = std::clamp(int(std::ceil((s.origin.x + s.size.width) * ow / sw)), 0, ow);
    const int y2 = std::clamp(int(std::ceil((s.origin.y + s.size.height) * oh / sh)), 0, oh);
    *outRect = {{double(x1), double(y1)}, {double(x2 - x1), double(y2 - y1)}};
    if (output.get() == backend.source.get()) return;  // grabbed in place
    const auto [src, srcRow, dst, dstRow, deep] = pixels();
    for (int y = y1; y < y2; ++y) {
        const int sy = std::min(sh - 1, int(int64_t(y) * sh / oh));
        const uint32_t* srow = reinterpret_cast<const uint32_t*>(src + size_t(sy) * srcRow);
        uint32_t* drow = reinterpret_cast<uint32_t*>(dst + size_t(y) * dstRow);
        for (int x = x1; x < x2; ++x) {
            const uint32_t p = srow[std::min(sw - 1, int(int64_t(x) * sw / ow))] | 0xFF000000u;
            drow[x] =
                deep ? packL10r(widen((p >> 16) & 0xFF), widen((p >> 8) & 0xFF), widen(p & 0xFF), 3) : p;
        }
    }
}

void FrameProducer::Core::convertX(const display::Rect& s, bool whole, display::Rect* outRect) {
    const int ow = output->width(), oh = output->height();
    const int dw = std::max(1, backend.displayWidth), dh = std::max(1, backend.displayHeight);
    const display::model::PixelArea& a = backend.area;
    const display::model::PixelArea& c = backend.content;
    int x1 = 0, y1 = 0, x2 = ow, y2 = oh;
    if (!whole) {
        // The root rectangle, within the area, in display pixels and then in
        // output pixels.
        const double rx1 = std::max(s.origin.x, double(a.x)), ry1 = std::max(s.origin.y, double(a.y));
        const double rx2 = std::min(s.origin.x + s.size.width, double(a.x + a.width));
        const double ry2 = std::min(s.origin.y + s.size.height, double(a.y + a.height));
        if (rx1 >= rx2 || ry1 >= ry2) {
            *outRect = {};
            return;
        }
        const double kx = double(c.width) / a.width, ky = double(c.height) / a.height;
        const double dx1 = c.x + (rx1 - a.x) * kx, dx2 = c.x + (rx2 - a.x) * kx;
        const double dy1 = c.y + (ry1 - a.y) * ky, dy2 = c.y + (ry2 - a.y) * ky;
        x1 = std::clamp(int(std::floor(dx1 * ow / dw)), 0, ow);
        y1 = std::clamp(int(std::floor(dy1 * oh / dh)), 0, oh);
        x2 = std::clamp(int(std::ceil(dx2 * ow / dw)), 0, ow);
        y2 = std::clamp(int(std::ceil(dy2 * oh / dh)), 0, oh);
    }
    *outRect = {{double(x1), double(y1)}, {double(x2 - x1), double(y2 - y1)}};
    if (output.get() == backend.source.get()) return;  // grabbed in place
    const auto [src, srcRow, dst, dstRow, deep] = pixels();
    const uint32_t black = deep ? packL10r(0, 0, 0, 3) : 0xFF000000u;
    for (int y = y1; y < y2; ++y) {
        uint32_t* drow = reinterpret_cast<uint32_t*>(dst + size_t(y) * dstRow);
        const int32_t sy = rowMap[size_t(y)];
        if (sy < 0) {
            std::fill(drow + x1, drow + x2, black);
            continue;
        }
        const uint32_t* srow = reinterpret_cast<const uint32_t*>(src + size_t(sy) * srcRow);
        for (int x = x1; x < x2; ++x) {
            const int32_t sx = colMap[size_t(x)];
            if (sx < 0) {
                drow[x] = black;
                continue;
            }
            const uint32_t p = srow[sx] | 0xFF000000u;
            drow[x] =
                deep ? packL10r(widen((p >> 16) & 0xFF), widen((p >> 8) & 0xFF), widen(p & 0xFF), 3) : p;
        }
    }
}

// Polls the pointer and, when its seed moved, the cursor image. True when
// the drawn cursor no longer matches: it moved, changed, must appear or must
// go (the cursor is no longer shown, or the pointer left the screen).
bool FrameProducer::Core::pollCursor() {
    if (!active.showCursor) return cursor.drawn;
    cursor.pointerOnScreen = backend.grab->pointer(&cursor.pointerX, &cursor.pointerY);
    const int32_t seed = display::currentCursorSeed();
    if (!cursor.seedKnown || seed != cursor.seed) {
        cursor.seedKnown = true;
        cursor.seed = seed;
        cursor.haveImage = display::currentSystemCursor(&cursor.image);
    }
    const bool wanted = cursor.pointerOnScreen && cursor.haveImage;
    if (!wanted) return cursor.drawn;
    return !cursor.drawn || cursor.pointerX != cursor.drawnX || cursor.pointerY != cursor.drawnY ||
           cursor.seed != cursor.drawnSeed;
}

// Puts back what the drawn cursor covered.
void FrameProducer::Core::restoreCursor(x11::GrabRects* areas) {
    if (!cursor.drawn) return;
    cursor.drawn = false;
    const x11::GrabRect& r = cursor.rect;
    uint8_t* base = static_cast<uint8_t*>(backend.source->baseAddress());
    const size_t rowBytes = backend.source->bytesPerRow();
    const size_t w = size_t(r.x2 - r.x1);
    for (int32_t y = r.y1; y < r.y2; ++y) {
        std::memcpy(base + size_t(y) * rowBytes + size_t(r.x1) * 4, &cursor.under[size_t(y - r.y1) * w],
                    w * 4);
    }
    areas->add(r);
}

// Draws the cursor image at the pointer (its hot spot there), keeping what
// it covers.
void FrameProducer::Core::drawCursor(x11::GrabRects* areas) {
    if (!active.showCursor || !cursor.pointerOnScreen || !cursor.haveImage) return;
    const display::CursorImage& image = cursor.image;
    const int32_t iw = image.pixelWidth, ih = image.pixelHeight;
    if (iw <= 0 || ih <= 0 || image.argb.size() != size_t(iw) * size_t(ih)) return;
    const double perPointX = image.width > 0 ? iw / image.width : 1.0;
    const double perPointY = image.height > 0 ? ih / image.height : 1.0;
    const int32_t left = cursor.pointerX - int32_t(image.hotX * perPointX);
    const int32_t top = cursor.pointerY - int32_t(image.hotY * perPointY);
    const x11::GrabRect r{std::max(left, 0), std::max(top, 0), std::min(left + iw, backend.width),
                          std::min(top + ih, backend.height)};
    cursor.drawnX = cursor.pointerX;
    cursor.drawnY = cursor.pointerY;
    cursor.drawnSeed = cursor.seed;
    if (r.x1 >= r.x2 || r.y1 >= r.y2) return;
    uint8_t* base = static_cast<uint8_t*>(backend.source->baseAddress());
    const size_t rowBytes = backend.source->bytesPerRow();
    const size_t w = size_t(r.x2 - r.x1);
    cursor.under.resize(w * size_t(r.y2 - r.y1));
    for (int32_t y = r.y1; y < r.y2; ++y) {
        uint32_t* row = reinterpret_cast<uint32_t*>(base + size_t(y) * rowBytes);
        std::memcpy(&cursor.under[size_t(y - r.y1) * w], row + r.x1, w * 4);
        const uint32_t* src = &image.argb[size_t(y - top) * size_t(iw)];
        for (int32_t x = r.x1; x < r.x2; ++x)
            row[x] = blendOver(src[x - left], row[x]);
    }
    cursor.rect = r;
    cursor.drawn = true;
    areas->add(r);
}

bool FrameProducer::Core::produceX() {
    x11::GrabRects rects;
    x11::GrabRects cursorAreas;
    restoreCursor(&cursorAreas);
    const bool ok = backend.grab->refresh(static_cast<uint8_t*>(backend.source->baseAddress()),
                                          backend.source->bytesPerRow(), wantWhole, &rects);
    drawCursor(&cursorAreas);
    if (!ok) {
        wantWhole = true;  // grab everything again next time
        return false;
    }
    rects.addAll(cursorAreas);
    if (wantWhole) {
        // The whole output, the black beside a fitted picture included.
        display::Rect out;
        convertX({}, true, &out);
        addDirty(out);
        return true;
    }
    for (int i = 0; i < rects.count; ++i) {
        const x11::GrabRect& g = rects.rects[i];
        display::Rect out;
        convertX({{double(g.x1), double(g.y1)}, {double(g.x2 - g.x1), double(g.y2 - g.y1)}}, false, &out);
        addDirty(out);
    }
    return true;
}

// Applies pending ops up to the end of this frame's batch. False when the
// batch is only a blank or idle frame (status set in frame).
bool FrameProducer::Core::produceSim() {
    size_t used = 0;
    bool haveDelta = false;
    for (; used < pendingOps.size(); ++used) {
        const world_::Op& op = pendingOps[used];
        if (op.kind == world_::Op::Kind::Blank || op.kind == world_::Op::Kind::Idle) {
            if (used == 0) {
                frame.status = op.kind == world_::Op::Kind::Blank ? Status::Blank : Status::Idle;
                used = 1;
            }
            break;
        }
        if (op.kind == world_::Op::Kind::Move) {
            // One update has one delta, and a move reads pixels that earlier
            // fills of the batch may have changed: such a move starts a new frame.
            if (haveDelta && (op.dx != frame.dx || op.dy != frame.dy)) break;
            if (used > 0 && !haveDelta) break;
            if (frame.moveCount == KMaxMoves) break;
        }
        sim::PixelRect damaged;
        if (!backend.picture.apply(op, &damaged)) continue;
        display::Rect out;
        const display::Rect source{{double(damaged.x1), double(damaged.y1)},
                                   {double(damaged.x2 - damaged.x1), double(damaged.y2 - damaged.y1)}};
        const bool sameSize = output->width() == backend.width && output->height() == backend.height;
        if (op.kind == world_::Op::Kind::Move && sameSize) {
            // A display stream reports a move by its source rectangle; the
            // destination is the source shifted by the update's delta.
            haveDelta = true;
            frame.dx = op.dx;
            frame.dy = op.dy;
            const display::Rect moved{{source.origin.x - op.dx, source.origin.y - op.dy}, source.size};
            convert(moved, &out);
            frame.moved[frame.moveCount++] = out;
        } else {
            convert(source, &out);
            addDirty(out);
        }
    }
    pendingOps.erase(pendingOps.begin(), pendingOps.begin() + ptrdiff_t(used));
    return frame.status == Status::Complete;
}

void FrameProducer::Core::signal() {
    const uint64_t one = 1;
    if (wakeFd >= 0) (void)::write(wakeFd, &one, sizeof one);
    wake.notify_all();
}

bool FrameProducer::Core::waitX() {
    const auto interval = std::chrono::microseconds(active.intervalUs ? active.intervalUs : 16667);
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (stopping) return false;
            if (settingsChanged) return true;
        }
        if (worldChanged.exchange(false)) return true;
        // Events Xlib has already queued are read first: the descriptor
        // shows only what is still in the socket.
        const bool pending = backend.grab->pollDamage() || wantWhole;
        if (backend.grab->resized()) return true;
        const auto now = Clock::now();
        // The interval is the least time between two frames, not a phase:
        // damage arriving after a quiet spell is grabbed at once.
        // A colormapped screen's colours change without damage: its grab
        // reads them again when it is polled, at least this often.
        const auto quiet = backend.grab->colormapped()
                               ? std::chrono::milliseconds(x11::XScreenGrab::KColormapCheckMs)
                               : KQuietCheck;
        Clock::time_point until = lastCheck + quiet;
        if (pending) until = std::min(until, lastFrame + interval);
        if (active.showCursor) until = std::min(until, lastPointerPoll + interval);
        if (until <= now) return true;
        const auto waitUs = std::chrono::duration_cast<std::chrono::microseconds>(until - now).count();
        pollfd fds[2] = {{backend.grab->fd(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
        ::poll(fds, wakeFd >= 0 ? 2 : 1, int((waitUs + 999) / 1000));
        uint64_t count = 0;
        if (wakeFd >= 0 && (fds[1].revents & POLLIN)) (void)::read(wakeFd, &count, sizeof count);
    }
}

void FrameProducer::Core::run() {
    auto next = Clock::now();
    for (;;) {
        Settings wanted;
        bool reconfigure = false;
        if (backend.fromX && backend.grab && !waitX()) return;
        {
            std::unique_lock lock(mutex);
            if (!backend.fromX || !backend.grab) {
                const auto interval =
                    std::chrono::microseconds(active.intervalUs ? active.intervalUs : 16667);
                next = std::max(next + interval, Clock::now());
                wake.wait_until(lock, next, [&] { return stopping || settingsChanged; });
            }
            if (stopping) return;
            if (settingsChanged) {
                wanted = settings;
                settingsChanged = false;
                reconfigure = true;
            }
        }
        if (reconfigure) {
            const bool retarget = wanted.display != active.display;
            active = wanted;
            if (retarget) {
                std::string ignored;
                lastSeq = 0;
                pendingOps.clear();
                if (!openBackend(&ignored)) {
                    stopped(KDisplayGone, "the display is no longer available");
                    return;
                }
                long e = 0;
                std::string t;
                readWorld(true, &e, &t);
            }
            makeOutput();
            wantWhole = true;
        }

        long stopError = 0;
        std::string stopText;
        const uint64_t changes = world_::changeCount();
        if (changes != seenChanges) {
            seenChanges = changes;
            readWorld(false, &stopError, &stopText);
        }
        if (stopError != 0 || !stopText.empty()) {
            stopped(stopError, stopText);
            return;
        }
        // A display that left the list ends its streams; one whose size
        // changed starts over at the new size.
        const auto model = display::model::current();
        const display::model::Record* record = display::model::find(*model, active.display);
        if (!record || !record->display.online) {
            stopped(KDisplayGone, "the display is no longer available");
            return;
        }
        if (!backend.fromX) {
            const auto& modes = record->display.modes;
            const display::sim::Mode& mode =
                modes[size_t(std::clamp(record->display.mode, 0, int(modes.size()) - 1))];
            if (mode.width != backend.width || mode.height != backend.height) {
                std::string ignored;
                lastSeq = 0;
                pendingOps.clear();
                openBackend(&ignored);
                long e = 0;
                std::string t;
                readWorld(true, &e, &t);
                makeOutput();
                wantWhole = true;
            }
        }

        if (backend.fromX != record->xPicture) {
            // The display now shows the X screen, or no longer does (a
            // mirror or an extended desktop's monitor came or went).
            std::string why;
            lastSeq = 0;
            pendingOps.clear();
            if (!openBackend(&why)) {
                stopped(KDisplayGone, "the display is no longer available: " + why);
                return;
            }
            long e = 0;
            std::string t;
            readWorld(true, &e, &t);
            output = SurfaceRef();
            makeOutput();
            wantWhole = true;
            if (backend.fromX) continue;  // waits for the screen as every X frame does
        }
        if (backend.fromX && backend.grab->resized()) {
            std::string why;
            if (!followScreen(&why)) {
                stopped(KDisplayGone, "the display is no longer available: " + why);
                return;
            }
        } else if (backend.fromX && takeGeometry(*record)) {
            // Another part of the screen, or another mode of the display.
            makeOutput();
            wantWhole = true;
        }

        frame.status = Status::Complete;
        frame.dirtyCount = 0;
        frame.dirtyOverflow = false;
        frame.moveCount = 0;
        frame.dx = frame.dy = 0;
        frame.whole = wantWhole;
        if (backend.fromX) {
            const auto now = Clock::now();
            lastCheck = now;
            const bool damage = backend.grab->pollDamage();
            if (active.showCursor) lastPointerPoll = now;
            const bool cursorChanged = pollCursor();
            if (!wantWhole && !damage && !cursorChanged) continue;
            // Damage that came before the interval ran out waits for it.
            const auto interval = std::chrono::microseconds(active.intervalUs ? active.intervalUs : 16667);
            if (now < lastFrame + interval) continue;
            lastFrame = now;
            if (!produceX()) continue;
        } else {
            if (!wantWhole && pendingOps.empty()) continue;
            if (wantWhole) {
                display::Rect ignored;
                convert({{0, 0}, {double(backend.width), double(backend.height)}}, &ignored);
            } else {
                produceSim();
            }
        }
        wantWhole = false;
        frame.display = active.display;
        frame.options = &displayOptions;
        frame.width = output->width();
        frame.height = output->height();
        frame.pixels = static_cast<uint8_t*>(output->baseAddress());
        frame.rowBytes = output->bytesPerRow();
        frame.surface = displayOptions.surfaceless || frame.status == Status::Blank ? nullptr : output.get();
        if (frame.failLocks != 0 && frame.surface) {
            frame.surface->failLocks(frame.failLocks > 0 ? 1 : -1);
        }
        deliver(frame);
        if (frame.failLocks > 0) --frame.failLocks;
        if (frame.surface && frame.failLocks == 0) frame.surface->failLocks(0);
    }
}

FrameProducer::FrameProducer(Settings settings, Deliver deliver, Stopped stopped)
    : mCore(std::make_shared<Core>()) {
    mCore->settings = settings;
    mCore->deliver = std::move(deliver);
    mCore->stopped = std::move(stopped);
}

FrameProducer::~FrameProducer() {
    stop();
}

bool FrameProducer::start(std::string* error) {
    Core& c = *mCore;
    if (c.thread.joinable()) return true;
    {
        std::lock_guard lock(c.mutex);
        c.active = c.settings;
        c.settingsChanged = false;
        c.stopping = false;
    }
    if (!c.openBackend(error)) return false;
    if (!c.makeOutput()) {
        if (error) *error = "cannot make the output surface";
        return false;
    }
    long e = 0;
    std::string t;
    c.seenChanges = world_::changeCount();
    c.readWorld(true, &e, &t);
    c.wantWhole = true;
    if (c.worldListener == 0) {
        c.worldListener = world::addChangeListener([weak = std::weak_ptr<Core>(mCore)] {
            if (const auto core = weak.lock()) {
                core->worldChanged.store(true);
                core->signal();
            }
        });
    }
    c.thread = std::thread([core = mCore] { core->run(); });
    return true;
}

void FrameProducer::stop() {
    Core& c = *mCore;
    if (c.worldListener != 0) {
        world::removeChangeListener(c.worldListener);
        c.worldListener = 0;
    }
    {
        std::lock_guard lock(c.mutex);
        c.stopping = true;
    }
    c.signal();
    if (c.thread.joinable()) {
        if (c.thread.get_id() == std::this_thread::get_id()) {
            c.thread.detach();
        } else {
            c.thread.join();
        }
    }
}

void FrameProducer::reconfigure(const Settings& settings) {
    {
        std::lock_guard lock(mCore->mutex);
        mCore->settings = settings;
        mCore->settingsChanged = true;
    }
    mCore->signal();
}

uint32_t FrameProducer::display() const {
    std::lock_guard lock(mCore->mutex);
    return mCore->settings.display;
}

}  // namespace platform::capture::producer
