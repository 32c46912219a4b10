// The session's side of the cursor pipeline: turns a cursor snapshot from the
// server into the pending cursor record (a rich cursor in the client's pixel
// format with its mask, or a premultiplied alpha cursor), rescaled to the
// resized capture when asked, and a pointer position into the pending
// pointer record. The update writer sends both. Session thread only; the
// scratch images are per thread so that sessions never share them.
#include "engine/base/Global.h"
#include "engine/frame/Cursor.h"
#include "engine/protocol/RfbNumbers.h"
#include "engine/protocol/RfbProtocol.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace Tavro {
namespace {

// Cursor scale factors this close to 1 leave the cursor as it is.
constexpr double KScaleLow = 0.99;
constexpr double KScaleHigh = 1.01;

// Scratch of the preparation, one set per session thread, reused across cursors.
struct CursorScratch {
    Image view;                      // the snapshot's pixels, borrowed
    Image work;                      // filtered copy of the snapshot
    Image grey;                      // grey-mode output before it is copied back
    Image night;                     // night-mode copy for unconverted rich cursors
    std::vector<uint8_t> alphaKeep;  // alpha bytes kept across the filters
    std::vector<uint8_t> scaledPixels;
    std::vector<uint8_t> scaledMask;
};

CursorScratch& scratch() {
    thread_local CursorScratch s;
    return s;
}

// Gives image size and format unless it has them (and its pixels) already.
void shape(Image& image, const Size& size, const Format& format) {
    if (!(image.size == size) || !image.format.isEqualTo(format) || image.borrowed ||
        image.buffer.size() != image.byteCount() || (!image.hasPixels() && image.byteCount() > 0)) {
        image.setProperties(size, format);
    }
}

// Copies src's pixels into dst, shaped like src.
void copyPixels(Image& dst, const Image& src) {
    shape(dst, src.size, src.format);
    if (src.byteCount() > 0) std::memcpy(dst.data(), src.data(), src.byteCount());
}

// Colour matrix and grey mode on work, in place.
void applyMatrixAndGrey(Image& work, CursorScratch& s) {
    const Rect all = work.bounds();
    if (GFXColorMatrix) Color::applyColorMatrix(all, &work);
    if (GFXMono) {
        shape(s.grey, work.size, work.format);
        Color::applyGrayMode(all, &s.grey, &work, GFXMonoR, GFXMonoG, GFXMonoB);
        std::memcpy(work.data(), s.grey.data(), work.byteCount());
    }
}

// Client formats whose bytes are 8-bit channels can be scaled bilinearly;
// any other packing is scaled by whole pixels.
bool channelsAreBytes(const Format& format) {
    return format.bitsPerPixel == 32 && format.redMax == 255 && format.greenMax == 255 &&
           format.blueMax == 255 && format.redShift % 8 == 0 && format.greenShift % 8 == 0 &&
           format.blueShift % 8 == 0;
}

}  // namespace

void RfbProtocol::prepareCursor(const std::shared_ptr<const CursorSnapshot>& snapshot) {
    if (!snapshot) return;
    // Kept, so that a later change of the client's format or encodings can
    // prepare the same cursor again.
    cursorSnapshot = snapshot;
    prepareCursorFrom(*snapshot, snapshot->force);
}

void RfbProtocol::reprepareCursor() {
    if (!cursorSnapshot) return;
    prepareCursorFrom(*cursorSnapshot, true);
}

void RfbProtocol::prepareCursorFrom(const CursorSnapshot& snap, bool force) {
    // Only a session past ServerInit whose client takes cursor shapes; a
    // forced preparation forgets the cursor prepared last.
    if (!cursorCapable || handshakeStage != 4) return;
    if (force) {
        preparedCursor.valid = false;
        preparedCursor.identity = 0;
    }
    // An alpha cursor when the client takes one and basic cursors are not
    // forced, else a rich cursor when the client takes that.
    const bool alpha = clientEncodingSet.count(Rfb::KCursorWithAlpha) != 0 && !GCursorBasic;
    if (!alpha && clientEncodingSet.count(Rfb::KRichCursor) == 0) return;

    const int32_t width = snap.size.width;
    const int32_t height = snap.size.height;
    if (width <= 0 || height <= 0 || snap.format.bitsPerPixel != 32) return;
    const size_t count = size_t(width) * size_t(height);
    if (snap.pixels.size() < count * 4) return;
    const size_t maskBytes = cursorMaskRowBytes(width) * size_t(height);

    // A cursor equal to the one prepared last (same size, hot spot and
    // identity: the snapshot's seed, else a digest of its pixels) is not
    // prepared again.
    const uint64_t identity = snap.seed != 0 ? snap.seed : cursorIdentity(snap.pixels.data(), count * 4);
    if (preparedCursor.valid && preparedCursor.width == width && preparedCursor.height == height &&
        preparedCursor.hotX == snap.hotX && preparedCursor.hotY == snap.hotY &&
        preparedCursor.identity == identity) {
        return;
    }

    CursorScratch& s = scratch();
    s.view.size = snap.size;
    s.view.format = snap.format;
    s.view.borrowed = const_cast<uint8_t*>(snap.pixels.data());  // read only
    const Rect all{0, 0, height, width};
    const bool filtered = GFXColorMatrix || GFXMono || GFXNight;

    int bytesPerPixel = 4;
    bool converted = false;  // the pending pixels are in the client's format
    if (!alpha) {
        // Rich cursor: the filters, then the client's format and mask.
        const Image* source = &s.view;
        if (GFXColorMatrix || GFXMono) {
            copyPixels(s.work, s.view);
            applyMatrixAndGrey(s.work, s);
            source = &s.work;
        }
        const uint8_t* pixels = nullptr;
        const bool sameFormat = !needsConversion(snap.format);
        if (sameFormat) {
            if (GFXNight) {
                copyPixels(s.night, *source);
                Color::applyNightMode(all, &s.night);
                source = &s.night;
            }
            pixels = source->data();
        } else {
            shape(cursorConverted, snap.size, clientFormat);
            if (!prepareConverter(source->format)) return;
            colourConverter.convert(all, &cursorConverted, source);
            if (GFXNight) Color::applyNightMode(all, &cursorConverted);
            cursorMaskCopy.assign(maskBytes, 0);
            if (snap.mask.size() >= maskBytes)
                std::copy_n(snap.mask.begin(), maskBytes, cursorMaskCopy.begin());
            maskCopySize = snap.size;
            maskCopyValid = true;
            pixels = cursorConverted.data();
            bytesPerPixel = clientFormat.bytesPerPixel();
            converted = true;
        }
        cursorPendingAlpha = false;
        pendingCursorPixels.assign(pixels, pixels + count * size_t(bytesPerPixel));
        if (!sameFormat) {
            pendingCursorMask.assign(cursorMaskCopy.begin(), cursorMaskCopy.end());
        } else if (snap.mask.size() >= maskBytes) {
            pendingCursorMask.assign(snap.mask.begin(), snap.mask.begin() + ptrdiff_t(maskBytes));
        } else {
            pendingCursorMask.assign(maskBytes, 0);
        }
    } else {
        // Alpha cursor: the filters with the alpha kept, then premultiplied.
        if (cursorAlphaStaging.size() < count * 4) cursorAlphaStaging.resize(count * 4);
        preparedCursor.alphaSize = int32_t(std::min<size_t>(count * 4, INT32_MAX));
        const uint8_t* source = snap.pixels.data();
        if (filtered) {
            s.alphaKeep.resize(count);
            for (size_t i = 0; i < count; ++i)
                s.alphaKeep[i] = snap.pixels[i * 4 + 3];
            copyPixels(s.work, s.view);
            applyMatrixAndGrey(s.work, s);
            if (GFXNight) Color::applyNightMode(all, &s.work);
            uint8_t* work = s.work.data();
            for (size_t i = 0; i < count; ++i)
                work[i * 4 + 3] = s.alphaKeep[i];
            source = work;
        }
        premultiplyCursor(source, count, cursorAlphaStaging.data(), GVyMode);
        cursorPendingAlpha = true;
        pendingCursorPixels.assign(cursorAlphaStaging.begin(),
                                   cursorAlphaStaging.begin() + ptrdiff_t(count * 4));
        pendingCursorMask.clear();
    }
    s.view.borrowed = nullptr;

    cursorPending = true;
    cursorPendingHotX = snap.hotX;
    cursorPendingHotY = snap.hotY;
    cursorPendingWidth = width;
    cursorPendingHeight = height;

    // What was prepared, before any rescaling, for the unchanged-cursor check.
    preparedCursor.width = width;
    preparedCursor.height = height;
    preparedCursor.hotX = snap.hotX;
    preparedCursor.hotY = snap.hotY;
    preparedCursor.identity = identity;
    preparedCursor.valid = true;

    // The capture's cursor scale factor, read without waiting for the capture.
    if (frameBus && frameBus->switching.load() == 0) {
        std::unique_lock<std::mutex> lock(frameBus->captureMutex, std::try_to_lock);
        if (lock.owns_lock() && frameBus->capture)
            cursorScaleFactor = frameBus->capture->getCursorScaleFactor();
    }

    // Rescaled to the resized capture when that is on and the factor is not
    // within KScaleLow..KScaleHigh.
    if (!GCaptureResizeCursor) return;
    const double f = cursorScaleFactor;
    if (f >= KScaleLow && f <= KScaleHigh) return;
    const int32_t nw = std::max(1, roundHalfAway(double(width) * f));
    const int32_t nh = std::max(1, roundHalfAway(double(height) * f));
    if (nw == width && nh == height) return;
    cursorPendingHotX = roundHalfAway(double(snap.hotX) * f);
    cursorPendingHotY = roundHalfAway(double(snap.hotY) * f);
    const size_t scaledCount = size_t(nw) * size_t(nh);
    s.scaledPixels.resize(scaledCount * size_t(bytesPerPixel));
    // The pending pixels hold bytesPerPixel bytes a pixel: 4 for alpha
    // cursors and unconverted rich ones, the client's size after a
    // conversion. Only byte-channel layouts are interpolated.
    if (alpha || channelsAreBytes(converted ? clientFormat : snap.format)) {
        scaleCursorBilinear(pendingCursorPixels.data(), width, height, s.scaledPixels.data(), nw, nh);
    } else {
        scaleCursorNearest(pendingCursorPixels.data(), width, height, bytesPerPixel, s.scaledPixels.data(),
                           nw, nh);
    }
    std::swap(pendingCursorPixels, s.scaledPixels);
    if (!alpha) {
        scaleCursorMask(pendingCursorMask.data(), pendingCursorMask.size(), width, height, s.scaledMask, nw,
                        nh);
        std::swap(pendingCursorMask, s.scaledMask);
    }
    cursorPendingWidth = nw;
    cursorPendingHeight = nh;
}

void RfbProtocol::notePointerPosition(int32_t x, int32_t y, int32_t rawX, int32_t rawY) {
    if (!cursorCapable || handshakeStage != 4) return;
    if (pointerByDatagram.load()) return;
    if (clientEncodingSet.count(Rfb::KPointerPos) == 0) return;
    const bool clientOriginated =
        touchActive || (clientPointerSeen && rawX == clientPointerX && rawY == clientPointerY);
    clientPointerSeen = 0;
    if (!GCursorPosBroadcast) return;
    const uint16_t px = uint16_t(x);
    const uint16_t py = uint16_t(y);
    if (px != uint16_t(pointerSentX) || py != uint16_t(pointerSentY) || !pointerPending ||
        pointerPendingClientOriginated != clientOriginated) {
        pointerPendingX = px;
        pointerPendingY = py;
        pointerPendingClientOriginated =
            clientOriginated && clientEncodingSet.count(Rfb::KClientPointerPos) != 0;
        pointerPending = true;
    }
}

void RfbProtocol::cursorEncodingsChanged() {
    pointerMarkAccepted.store(clientEncodingSet.count(Rfb::KClientPointerPos) != 0 ? 1 : 0);
    reprepareCursor();
}

void RfbProtocol::cursorFormatChanged() {
    if (cursorPending && !cursorPendingAlpha) reprepareCursor();
}

bool RfbProtocol::sendPointerDatagram(uint32_t sequence, uint16_t x, uint16_t y, bool mark) {
    return datagramLane.sendPointer(sequence, x, y, mark);
}

}  // namespace Tavro
