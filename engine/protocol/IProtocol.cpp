/*
 * Holds the session state shared by protocol code: the link to the frame bus, the inbox for work
 * from other threads, rate-limited logging, the client's encoding choices and the conversion of
 * pixels to its format. Other threads hand over work through post(), which queues it and wakes the
 * reader; drainInbox() then runs it on the draining thread. Switching capture off drops the
 * pending damage and the held frame, so switching it on starts again with a full refresh. Encoding
 * lists and update requests set flags and encoder state that later updates build on.
 */
#include "engine/protocol/IProtocol.h"

#include "engine/base/Global.h"
#include "engine/frame/ColorSIMD.h"
#include "engine/protocol/RfbNumbers.h"
#include "shared/MonotonicClock.h"

#include <algorithm>
#include <cstdio>
#include <sys/eventfd.h>

namespace Tavro {
namespace {

// Pending damage lists above this many rectangles give their storage back
// when capture is switched off.
constexpr size_t KKeepRegionCapacity = 300;

const char* encodingSuffix(int32_t value) {
    switch (value) {
        case Rfb::KCorre:
            return " (CoRRE)";
        case Rfb::KHextile:
            return " (hextile)";
        case Rfb::KZrle:
            return " (ZRLE)";
        case Rfb::KJpeg:
            return " (JPG)";
        default:
            return "";
    }
}

void quantiseRun(uint8_t* pixels, size_t count, const Format& format) {
    switch (format.bitsPerPixel / 8) {
        case 1:
            // With green and blue maxima both 0 the byte holds a single channel, so its quantiser
            // needs no format.
            if (format.greenMax != 0 || format.blueMax != 0)
                ColorSIMD::applyQuantize8Color(pixels, count, format);
            else
                ColorSIMD::applyQuantize8(pixels, count);
            break;
        case 3:
            ColorSIMD::applyQuantize24(pixels, count);
            break;
        case 4:
            ColorSIMD::applyQuantize32(pixels, count);
            break;
        default:
            break;  // 16-bit pixels are left alone
    }
}

}  // namespace

IProtocol::IProtocol(FrameBus* bus, QObject* parent) : QObject(parent), frameBus(bus) {
    lastUpdateTime = int64_t(VyFlight::monotonicNs());
    frameImage.format = KServerFormat;
    if (frameBus) {
        // Made before any other thread can post, which signals it.
        busReader.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        frameBus->attach(busReader);
        readerAttached = 1;
        // The client has no pixels yet, so the first update owes it the whole screen.
        fullRefreshPending = 1;
    }
}

// Detaching comes first, so that the bus no longer uses busReader while the rest is torn down.
IProtocol::~IProtocol() {
    if (frameBus && readerAttached) {
        frameBus->detach(busReader);
        readerAttached = 0;
    }
    takenUpdate.clear();
    releaseHeldFrame();
}

void IProtocol::logOut(const std::string& line) {
    writeLog(false, line);
}

void IProtocol::logErr(const std::string& line) {
    writeLog(true, line);
}

void IProtocol::printLogLine(bool isError, const std::string& line) {
    std::FILE* stream = isError ? stderr : stdout;
    std::fprintf(stream, "%s\n", line.c_str());
    // The flush makes a line appear at once even when the stream is a pipe or file, where stdio
    // would buffer it.
    std::fflush(stream);
    if (logTap) logTap(isError, line);
}

// Each stream has its own limiter, which decides what text is printed and when. Lines should come
// through here, since printLogLine() bypasses the limits.
void IProtocol::writeLog(bool isError, const std::string& line) {
    (isError ? errLimiter : outLimiter).write(line, [&](const std::string& text) {
        printLogLine(isError, text);
    });
}

void IProtocol::reportHeldLog() {
    for (const bool isError : {false, true}) {
        LogLimiter& limiter = isError ? errLimiter : outLimiter;
        if (limiter.holding())
            limiter.reportEnded([&](const std::string& text) { printLogLine(isError, text); });
    }
}

void IProtocol::flushLog() {
    for (const bool isError : {false, true})
        (isError ? errLimiter : outLimiter).flush([&](const std::string& text) {
            printLogLine(isError, text);
        });
}

// The work is queued before the wake, so a woken reader finds it. The wake comes after the lock is
// released, so the reader need not wait for this thread. An empty function is dropped, as calling
// it would throw.
void IProtocol::post(std::function<void()> work) {
    if (!work) return;
    {
        std::lock_guard<std::mutex> lock(inboxMutex);
        inbox.push_back(std::move(work));
    }
    wake();
}

void IProtocol::wake() {
    FrameBus::wake(busReader);
}

// The queue is swapped out under the lock and run without it, in posting order. Work may therefore
// call post() itself without a deadlock; what it adds waits for the next drain.
void IProtocol::drainInbox() {
    std::vector<std::function<void()>> work;
    {
        std::lock_guard<std::mutex> lock(inboxMutex);
        if (inbox.empty()) return;
        work.swap(inbox);
    }
    for (auto& fn : work)
        fn();
}

// Afterwards frameImage borrows nothing and has no size, so pixelDebt() reports no image held.
// Calling it with no held frame is harmless: the image is reset again.
void IProtocol::releaseHeldFrame() {
    if (heldFrame) {
        Frame* frame = heldFrame;
        heldFrame = nullptr;
        frame->release();
    }
    frameImage.borrowed = nullptr;
    frameImage.buffer.clear();
    frameImage.size = Size{};
    frameImage.format = KServerFormat;
}

void IProtocol::setCaptureActive(bool active) {
    if (!frameBus) return;
    if (active) {
        if (!readerAttached) {
            frameBus->attach(busReader);
            readerAttached = 1;
        }
        // This runs even when the reader was already attached, so a repeated activation still
        // forces a whole new picture. The request flag is set here without waiting for the client
        // to ask.
        fullRefreshPending = 1;
        updateRequested = 1;
        if (encoderStore && encoderStore->current) encoderStore->current->forgetClientState();
        return;
    }
    if (!readerAttached) return;
    // The reader leaves the bus before the pending state is emptied, so no new damage arrives
    // behind the clearing.
    frameBus->detach(busReader);
    readerAttached = 0;
    takenUpdate.clear();
    releaseHeldFrame();
    pendingRegion.rects.clear();
    pendingRegion.mergeAt = Region::KMergeAtStart;
    // clear() keeps the capacity. A list that once grew to 5000 rectangles is freed here, while
    // one of 300 or fewer keeps its storage for the next activation.
    if (pendingRegion.rects.capacity() > KKeepRegionCapacity) std::vector<Rect>().swap(pendingRegion.rects);
    pendingMoves = ScreenMoves{};
    pendingSinceNs = 0;
    updateRequested = 0;
    updateInProgress = 0;
    fullRefreshPending = 0;
}

void IProtocol::onDisconnected() {
    // Several paths may report the same loss; the flag lets the signal and the log line out once.
    if (disconnectReported) return;
    disconnectReported = 1;
    // Lines still held by the limiters are printed before the closing line, which keeps the log in
    // order.
    flushLog();
    logOut("client disconnected");
    emit disconnected();
}

void IProtocol::forgetCursor() {
    preparedCursor = PreparedCursor{};
    cursorPending = false;
    maskCopyValid = false;
    maskCopySize = Size{};
    pendingCursorPixels.clear();
    pendingCursorMask.clear();
}

// Rebuilds the choices from clientEncodings, in the client's order of preference. Everything is
// reset first, so nothing from an earlier list survives; raw remains when the store supports none
// of the values.
void IProtocol::setEncoder() {
    preferredEncoding = Rfb::KRaw;
    clientHasCoRRE = clientHasHextile = clientHasZRLE = clientHasJPEG = 0;
    cursorShapeSupported = 0;
    jpegQualityLevel = -1;

    bool chosen = false;
    for (const int32_t value : clientEncodings) {
        // The first value the store supports (its candidate table, for the
        // client's format) becomes the preferred encoding.
        if (!chosen && encoderStore && encoderStore->supports(value)) {
            preferredEncoding = value;
            chosen = true;
        }
        switch (value) {
            case Rfb::KCorre:
                clientHasCoRRE = 1;
                break;
            case Rfb::KHextile:
                clientHasHextile = 1;
                break;
            case Rfb::KZrle:
                clientHasZRLE = 1;
                break;
            case Rfb::KJpeg:
            case Rfb::KJpegAlias:
                clientHasJPEG = 1;
                break;
            case Rfb::KCursorWithAlpha:
            case Rfb::KRichCursor:
                cursorShapeSupported = 1;
                break;
            default:
                // When a list carries several quality levels, the last one wins, unlike the
                // preferred encoding, where the first does.
                if (value >= Rfb::KJpegQualityLevel0 && value <= Rfb::KJpegQualityLevel9)
                    jpegQualityLevel = value - Rfb::KJpegQualityLevel0;
                break;
        }
    }

    // The tiled JPEG encoder is rebuilt on the next selection.
    if (GJPGHyper && encoderStore) encoderStore->discard(Rfb::KJpeg);

    // A forced quality overrides the client's level. With neither, the store keeps the quality it
    // had.
    if (GJPGQuality > 0) {
        if (encoderStore) encoderStore->setJPEGQuality(GJPGQuality);
        logOut("    jpg quality: " + std::to_string(GJPGQuality) + "% (forced via -j flag)");
    } else if (jpegQualityLevel != -1) {
        // Levels 0 to 9 map to 25 to 97 percent in steps of 8; level 6 gives 6 * 8 + 25 = 73.
        const int32_t quality = jpegQualityLevel * 8 + 25;
        if (encoderStore) encoderStore->setJPEGQuality(quality);
        logOut("    jpg quality: " + std::to_string(quality) + "% (level " +
               std::to_string(jpegQualityLevel) + ")");
    }

    // A prepared cursor may not suit the new list, so it is dropped and must be prepared again.
    forgetCursor();

    // A client may list up to 65,535 values; the line names the first ones.
    std::string list = "client encodings: ";
    const size_t listed = std::min(clientEncodings.size(), KLoggedEncodings);
    for (size_t i = 0; i < listed; ++i)
        list += std::to_string(clientEncodings[i]) + " ";
    if (clientEncodings.size() > listed)
        list += "(" + std::to_string(clientEncodings.size() - listed) + " more)";
    logOut(list);
    logOut("    preferred encoding: " + std::to_string(preferredEncoding) +
           encodingSuffix(preferredEncoding));
    if (clientEncodingSet.count(Rfb::KDesktopSize)) logOut("    client supports DesktopSize (-223)");
    if (clientEncodingSet.count(Rfb::KDesktopConfiguration))
        logOut("    client supports DesktopConfiguration (-222)");
}

void IProtocol::noteRequest(uint8_t incremental, uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
    updateRequested = 1;
    updateIncremental = incremental != 0 ? 1 : 0;
    // A non-incremental request means the client cannot rely on its old pixels, so the encoder
    // must not build on them either.
    if (!incremental && encoderStore && encoderStore->current) encoderStore->current->forgetClientState();
    // The order is top, left, bottom, right: x 10, y 20, w 100, h 50 gives 20, 10, 70, 110.
    // Widening to 32 bits first keeps the sums from wrapping at 65535.
    requestedArea = Rect{int32_t(y), int32_t(x), int32_t(y) + int32_t(h), int32_t(x) + int32_t(w)};
}

IProtocol::PixelDebt IProtocol::pixelDebt() const {
    PixelDebt debt;
    debt.wholeScreenOwed = fullRefreshPending ? 1 : 0;
    debt.damagePending = (!pendingRegion.rects.empty() || pendingMoves.count > 0) ? 1 : 0;
    // An old non-incremental flag does not count once its request is no longer outstanding.
    debt.fullRefreshRequested = (updateRequested == 1 && updateIncremental == 0) ? 1 : 0;
    debt.frameImageHeld =
        (frameImage.hasPixels() && frameImage.size.width != 0 && frameImage.size.height != 0) ? 1 : 0;
    return debt;
}

// Equal formats do not settle it: a forced colour reduction that changes the client's format still
// needs the converter.
bool IProtocol::needsConversion(const Format& source) const {
    return !source.isEqualTo(clientFormat) || Color::forcedReduction().changes(clientFormat);
}

// The converter is set up again only when the source format, client format or reduction differs
// from last time. converterReady drops to 0 first, so after a failed set-up the next call tries
// again.
bool IProtocol::prepareConverter(const Format& source) {
    const Color::Reduction reduction = Color::forcedReduction();
    if (!converterReady || !converterSourceFormat.isEqualTo(source) ||
        !converterTargetFormat.isEqualTo(clientFormat) || !(colourConverter.reduction() == reduction)) {
        converterReady = 0;
        colourConverter.setReduction(reduction);
        if (colourConverter.setPixelFormats(clientFormat, source)) {
            converterTargetFormat = clientFormat;
            converterSourceFormat = source;
            converterReady = 1;
        }
    }
    return converterReady != 0;
}

// Produces the client's pixels for rect in a fixed order: colour matrix, then grey, copy or
// conversion, then night mode, then quantising. The last two work on target and so see
// client-format pixels.
void IProtocol::setupColorConversion(const Image* source, Image* target, const Rect& rect) {
    // The target is set up anew on a mismatch of size or format. Otherwise it is kept, so pixels
    // outside rect survive from earlier calls.
    if (!target->hasPixels() || target->size.width == 0 || target->size.height == 0 ||
        !(target->size == source->size) || !target->format.isEqualTo(clientFormat)) {
        target->setProperties(source->size, clientFormat);
    }

    if (GFXColorMatrix) {
        // The source is const, so the matrix works on a copy. The copy is kept per thread and
        // reused while size and format stay the same; just rect is refreshed in it.
        thread_local Image scratch;
        if (!scratch.hasPixels() || scratch.size.width == 0 || scratch.size.height == 0 ||
            !(scratch.size == source->size) || !scratch.format.isEqualTo(source->format)) {
            scratch.setProperties(source->size, source->format);
        }
        scratch.copyFrom(source, rect.left, rect.top, rect);
        Color::applyColorMatrix(rect, &scratch);
        source = &scratch;
    }

    // Grey mode takes source straight to target, so it replaces the converter and does not run
    // before it.
    if (GFXMono) {
        Color::applyGrayMode(rect, target, source, GFXMonoR, GFXMonoG, GFXMonoB);
    } else if (!needsConversion(source->format)) {
        target->copyFrom(source, rect.left, rect.top, rect);
    } else if (prepareConverter(source->format)) {
        colourConverter.convert(rect, target, source);
    }

    if (GFXNight) Color::applyNightMode(rect, target);

    if (GFXQuantize && !rect.isEmpty()) {
        // A full-width rect is treated as one run, which relies on the target's rows being packed
        // without padding: 1920 by 64 is a single call for 122880 pixels. A narrower rect goes row
        // by row, so that pixels beside it stay untouched.
        if (rect.left == 0 && rect.width() == target->size.width) {
            quantiseRun(target->pixel(0, rect.top), size_t(rect.width()) * size_t(rect.height()),
                        target->format);
        } else {
            for (int32_t row = rect.top; row < rect.bottom; ++row)
                quantiseRun(target->pixel(rect.left, row), size_t(rect.width()), target->format);
        }
    }
}

}  // namespace Tavro
