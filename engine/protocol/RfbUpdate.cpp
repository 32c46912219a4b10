// The update writer of the wire session: turns the rectangle list of one
// update into a FramebufferUpdate on the link (desktop-size notices, CopyRects,
// the update mark, the cursor, encoded pieces, the pointer), keeps what could not
// be sent owed, and paces updates by the send budget. Session thread only.
#include "engine/protocol/RfbProtocol.h"

#include "engine/core/Global.h"
#include "engine/frame/StageShot.h"
#include "engine/frame/UpdateBudget.h"
#include "engine/link/IBuffer.h"
#include "engine/mac/Input.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace Tavro {
namespace {

constexpr int64_t KNsPerUs = 1000;
constexpr int64_t KNsPerMs = 1'000'000;
// Pieces one update carries; the rest wait in the pending region.
constexpr size_t KMaxPieces = 150;
// Working lists grown beyond this many rectangles are cut back to KKeepRects.
constexpr size_t KShrinkAbove = 2 * IProtocol::KKeepRects;
// The pending region gives its storage back above this many rectangles.
constexpr size_t KKeepRegionCapacity = 300;
// Largest width or height a rectangle header can carry.
constexpr int32_t KMaxSide = 32767;
// Client messages the service hook handles in one call.
constexpr int KServiceMessages = 256;
// Waits of the pacing, in milliseconds.
constexpr int KSocketDrainSleepMs = 4;
constexpr int KRoomWaitMs = 5;
// Message type and rectangle encodings written here.
constexpr uint8_t KFramebufferUpdate = 0;
constexpr int32_t KCopyRect = 1;
constexpr int32_t KDesktopConfiguration = -222;
constexpr int32_t KDesktopSize = -223;
constexpr int32_t KRichCursor = -239;
constexpr int32_t KAlphaCursor = -314;
constexpr int32_t KPointerPos = -232;
constexpr int32_t KClientPointerPos = -351;
constexpr int32_t KUpdateMark = -350;
// Named tiles: the JPEG encoding they apply to, a new tile (id and body) and
// a held one (id alone); the quality keying tiles when there is no store.
constexpr int32_t KJpegEncoding = 21;
constexpr int32_t KNewTile = 22;
constexpr int32_t KHeldTile = 23;
constexpr int32_t KNoStoreTileQuality = 100;
// The update mark: flag bits and its fixed list of check records.
constexpr uint16_t KMarkResync = 0x4000;
constexpr uint16_t KMarkWholeFrame = 0x8000;

void writeHeader(IBuffer& out, uint16_t count) {
    out << uint8_t(KFramebufferUpdate) << uint8_t(0) << uint16_t(count);
}

void writeRect(IBuffer& out, int32_t x, int32_t y, int32_t w, int32_t h, int32_t encoding) {
    out << uint16_t(x) << uint16_t(y) << uint16_t(w) << uint16_t(h) << int32_t(encoding);
}

Rect intersect(const Rect& a, const Rect& b) {
    return Rect{std::max(a.top, b.top), std::max(a.left, b.left), std::min(a.bottom, b.bottom),
                std::min(a.right, b.right)};
}

Rect boundingBox(const std::vector<Rect>& rects) {
    Rect box = rects.front();
    for (const Rect& r : rects) {
        box.top = std::min(box.top, r.top);
        box.left = std::min(box.left, r.left);
        box.bottom = std::max(box.bottom, r.bottom);
        box.right = std::max(box.right, r.right);
    }
    return box;
}

// Empties a per-thread working list, giving back storage that one unusual
// update made large.
void resetList(std::vector<Rect>& list) {
    list.clear();
    if (list.capacity() > KShrinkAbove) {
        std::vector<Rect>().swap(list);
        list.reserve(IProtocol::KKeepRects);
    }
}

// Appends to keep the parts of the pending damage, inside the frame, that
// no rectangle of covered sends. Per-thread scratch lists, no allocation in
// steady use.
void unsentDamage(const std::vector<Rect>& pending, const std::vector<Rect>& covered, const Rect& frame,
                  std::vector<Rect>& keep) {
    thread_local std::vector<Rect> parts;
    thread_local std::vector<Rect> next;
    for (const Rect& damage : pending) {
        const Rect inside = intersect(damage, frame);
        if (inside.isEmpty()) continue;
        parts.assign(1, inside);
        for (const Rect& sent : covered) {
            next.clear();
            for (const Rect& part : parts) Region::subtract(part, sent, next);
            parts.swap(next);
            if (parts.empty()) break;
        }
        keep.insert(keep.end(), parts.begin(), parts.end());
    }
}

}  // namespace

void RfbProtocol::sendVideo(std::vector<Rect>& regions) {
    // 1. Only an owed update is written, and never from inside another.
    if (!updateRequested) return;
    if (updateInProgress) {
        updateInProgress = 0;
        return;
    }
    if (!link) return;
    IBuffer& out = link->output();
    const long long startLength = out.length();
    updateInProgress = 1;

    // 3. A whole-screen refresh replaces the list once the capture has a size.
    if (fullRefreshPending) {
        if (!frameBus) {
            updateInProgress = 0;
            return;
        }
        Size capture;
        bool hasBackEnd = false;
        if (frameBus->switching.load() <= 0 && frameBus->captureMutex.try_lock()) {
            if (frameBus->capture) {
                hasBackEnd = true;
                capture = frameBus->capture->getResolution();
            }
            frameBus->captureMutex.unlock();
        }
        if (!hasBackEnd || capture.width <= 0 || capture.height <= 0) {
            frameBus->waitForFrame(busReader);
            updateInProgress = 0;
            return;
        }
        regions.assign(1, Rect{0, 0, capture.height, capture.width});
        pendingMoves = ScreenMoves{};
    }

    // 4. A changed desktop size goes out on its own before any pixels.
    if (desktopSizePending) {
        const bool hasConfig = clientEncodingSet.count(KDesktopConfiguration) != 0;
        const bool hasSize = clientEncodingSet.count(KDesktopSize) != 0;
        if (frameImage.size.width > 0 && frameImage.size.height > 0) frameSize = frameImage.size;
        if (!hasConfig && !hasSize) {
            logOut("client doesn't support resolution updates, clearing flag");
            desktopSizePending = false;
        } else if (frameSize == announcedSize) {
            desktopSizePending = false;
            fullRefreshPending = 1;
        } else {
            writeHeader(out, 1);
            if (hasConfig) {
                writeRect(out, 0, 0, frameSize.width, frameSize.height, KDesktopConfiguration);
                out << uint8_t(1) << uint8_t(0) << uint16_t(0) << uint16_t(0) << uint16_t(0)
                    << uint16_t(frameSize.width) << uint16_t(frameSize.height);
            } else {
                writeRect(out, 0, 0, frameSize.width, frameSize.height, KDesktopSize);
            }
            out.flush();
            announcedSize = frameSize;
            lastUpdateTime = clockNs();
            desktopSizePending = false;
            fullRefreshPending = 1;
            updateRequested = 0;
            updateInProgress = 0;
            logOut("notified");
            return;
        }
    }

    // 5, 6. Without rectangles only a cursor or pointer can answer.
    const bool cursorFlag = cursorPending;
    const bool pointerFlag = pointerPending && clientEncodingSet.count(KPointerPos) != 0;
    if (regions.empty()) {
        if (fullRefreshPending || (updateRequested && !updateIncremental)) {
            updateInProgress = 0;
            return;
        }
        if (cursorFlag || pointerFlag) {
            writeHeader(out, uint16_t(int(cursorFlag) + int(pointerFlag)));
            writePendingCursorAndPointer(out, cursorFlag, pointerFlag);
            out.flush();
        } else if (!auditWhileQuiet(out)) {
            updateInProgress = 0;
            return;
        }
        lastUpdateTime = clockNs();
        updateRequested = 0;
        updateInProgress = 0;
        return;
    }

    // 7. The encoder, raw when the preferred one cannot be made.
    Encoder* encoder = nullptr;
    if (encoderStore) {
        encoder = encoderStore->select(preferredEncoding);
        if (!encoder) encoder = encoderStore->select(0);
    }
    if (!encoder) {
        updateInProgress = 0;
        return;
    }
    encoder->waitCallback = [this] { serviceWhileEncoding(); };

    // 8. Per-thread working lists keep their storage between updates.
    thread_local std::vector<Rect> splitRegions;
    thread_local std::vector<Rect> overflowRects;
    thread_local std::vector<Encoder::TilePayload> payloads;
    thread_local std::vector<Rect> keep;
    resetList(splitRegions);
    splitRegions.reserve(4 * regions.size());

    // 9. Nothing to encode from yet.
    if (!frameImage.hasPixels() || frameImage.size.width == 0 || frameImage.size.height == 0) {
        updateInProgress = 0;
        return;
    }
    const Size frame = frameImage.size;
    const Rect frameRect = frameImage.bounds();

    // 10. The client must learn a new size before it gets pixels of it.
    const bool clientResizes =
        clientEncodingSet.count(KDesktopConfiguration) != 0 || clientEncodingSet.count(KDesktopSize) != 0;
    if (clientResizes && announcedSize.width > 0 && announcedSize.height > 0 && !(frame == announcedSize)) {
        logOut("frame is " + std::to_string(frame.width) + "x" + std::to_string(frame.height) + ", client holds " +
               std::to_string(announcedSize.width) + "x" + std::to_string(announcedSize.height) +
               "; announcing first");
        desktopSizePending = true;
        frameSize = frame;
        updateRequested = 1;
        updateInProgress = 0;
        return;
    }

    // 11. Pieces in the encoder's sizes.
    const bool wholeFrame = encoder->wholeFrameOnly();
    if (wholeFrame) {
        splitRegions.assign(1, frameRect);
        pendingMoves = ScreenMoves{};
    } else {
        for (const Rect& r : regions) encoder->splitRect(r, splitRegions);
    }

    // 12. Clip to the frame; what cannot be sent is dropped and repainted
    // by a whole-screen update later.
    size_t kept = 0;
    size_t dropped = 0;
    for (const Rect& piece : splitRegions) {
        const Rect clipped = intersect(piece, frameRect);
        const int32_t w = clipped.right - clipped.left;
        const int32_t h = clipped.bottom - clipped.top;
        if (w <= 0 || h <= 0 || w > KMaxSide || h > KMaxSide) {
            ++dropped;
            continue;
        }
        splitRegions[kept++] = clipped;
    }
    splitRegions.resize(kept);
    if (dropped > 0) {
        logOut("clipped " + std::to_string(dropped) + " rect(s) to the current framebuffer (" +
               std::to_string(frame.width) + "x" + std::to_string(frame.height) + ")");
        fullRefreshPending = 1;
    }

    // 13, 14.
    Region::makeDisjoint(splitRegions);
    if (splitRegions.empty()) {
        updateInProgress = 0;
        return;
    }
    if (dropped == 0) fullRefreshPending = 0;

    // 15. At most KMaxPieces pieces, the largest; the rest stay owed.
    UpdateBudget::apply(splitRegions, KMaxPieces, overflowRects);

    // 16. Convert only the bounding box of the pieces, and only when needed.
    const Image* source = &frameImage;
    const bool needsConversion = !encoder->usesNativeFormat() && !clientFormat.isEqualTo(frameImage.format);
    if (GFXNight || GFXMono || GFXColorMatrix || needsConversion || GFXQuantize) {
        conversionArea = boundingBox(splitRegions);
        setupColorConversion(&frameImage, &convertedImage, conversionArea);
        source = &convertedImage;
    }

    // 17. The encoder's picture of the client follows the CopyRects.
    const int32_t moveCount = pendingMoves.validCount();
    for (int32_t i = 0; i < moveCount; ++i) {
        const ScreenMoves::Move& m = pendingMoves.moves[i];
        encoder->applyMove(m.x0 - m.dx, m.y0 - m.dy, m.x0, m.y0, m.x1 - m.x0, m.y1 - m.y0);
    }

    // 18, 19. Named tiles: a JPEG client that keeps tiles gets every piece
    // by name. All lookups run before anything is encoded, so a piece equal
    // to an earlier one of this update is already held.
    const bool tileMode = encoder->getEncoding() == KJpegEncoding && namedTiles;
    thread_local std::vector<TileCache::Lookup> names;
    names.clear();
    if (tileMode) {
        const int32_t quality = encoderStore ? encoderStore->jpegQuality : KNoStoreTileQuality;
        for (const Rect& piece : splitRegions) names.push_back(tileCache.lookupOrAdd(piece, *source, quality));
    }

    // 20. Tile-set encoders make all payloads before anything is written, so
    // a failure writes nothing. Tiles the client holds are not encoded.
    const bool canTileSet = encoder->canEncodeTileSet();
    thread_local std::vector<Rect> pending;
    pending.clear();
    payloads.clear();
    if (canTileSet) {
        for (size_t i = 0; i < splitRegions.size(); ++i)
            if (!tileMode || !names[i].held) pending.push_back(splitRegions[i]);
    }
    if (!pending.empty()) {
        std::string error;
        const bool ok = encoder->encodeTileSet(pending, source, payloads, &error);
        if (!ok || payloads.size() != pending.size()) {
            logErr("encoder produced nothing for " + std::to_string(pending.size()) +
                   " tiles - dropping this update");
            // The client was not told of tiles the cache now lists as held.
            if (tileMode) {
                abortLink();
                return;
            }
            updateInProgress = 0;
            return;
        }
    }

    // 21-23. The tiles go on a tile lane when one is ready and the client
    // reads the update mark that announces them.
    const bool useLanes = canTileSet && !tileMode && !pending.empty() && updateMark && lanesReady();
    ++updateId;
    const bool resync = resyncPending != 0;
    const size_t count = size_t(cursorFlag) + size_t(pointerFlag) + size_t(moveCount) +
                         (useLanes ? 1 : (updateMark ? 1 : 0) + splitRegions.size());
    writeHeader(out, uint16_t(count));

    // 24. One CopyRect per move, in order.
    for (int32_t i = 0; i < moveCount; ++i) {
        const ScreenMoves::Move& m = pendingMoves.moves[i];
        writeRect(out, m.x0, m.y0, m.x1 - m.x0, m.y1 - m.y0, KCopyRect);
        out << uint16_t(m.x0 - m.dx) << uint16_t(m.y0 - m.dy);
    }

    // 25. The update mark, with the check records the time budget allows.
    if (updateMark) {
        thread_local std::vector<Check> checks;
        takeCheckpoint(checks);
        const uint16_t laneTiles = useLanes ? uint16_t(pending.size() & 0x3FFF) : 0;
        const uint16_t flags =
            uint16_t(laneTiles | (resync ? KMarkResync : 0) | (wholeFrame ? KMarkWholeFrame : 0));
        writeRect(out, 0, 0, 0, 0, KUpdateMark);
        writeMarkBody(out, flags, checks);
        out.flush();
    }

    // The cursor shape goes ahead of the pixels: a client may decode pixel
    // rectangles on worker threads while it reads on, and some read a cursor
    // by switching their pixel format for a moment, which would make pixels
    // still waiting to be decoded come out in the cursor's format.
    writePendingCursorAndPointer(out, cursorFlag, false);

    // 26. The tiles on a lane; the main link then carries no pieces.
    uint64_t laneBytes = 0;
    if (useLanes && !sendTilesOnLanes(pending, payloads, updateId, laneBytes)) {
        logErr("a lane would not take this update's tiles - dropping the session rather than stranding them");
        abortLink();
        return;
    }

    // 27. The pieces.
    size_t payloadIndex = 0;
    for (size_t index = 0; !useLanes && index < splitRegions.size(); ++index) {
        const Rect& piece = splitRegions[index];
        const int32_t w = uint16_t(piece.right - piece.left);
        const int32_t h = uint16_t(piece.bottom - piece.top);
        if (w == 0 || h == 0 || w > KMaxSide || h > KMaxSide) {
            logErr("BUG: unsendable rect (" + std::to_string(w) + "x" + std::to_string(h) +
                   ") survived filtering; sending it anyway to keep the rect count honest");
        }
        if (tileMode) {
            // A held tile is its id alone; a new one continues with its body.
            const TileCache::Lookup& name = names[index];
            writeRect(out, piece.left, piece.top, w, h, name.held ? KHeldTile : KNewTile);
            out << uint64_t(name.id);
            if (name.held) continue;
        }
        if (canTileSet) {
            const Encoder::TilePayload& payload = payloads[payloadIndex++];
            if (!tileMode) writeRect(out, piece.left, piece.top, w, h, payload.encoding);
            if (GVyMode) out << uint32_t(payload.bytes.size());
            out.writeRawData(reinterpret_cast<const char*>(payload.bytes.data()), int(payload.bytes.size()));
            continue;
        }
        if (!tileMode) writeRect(out, piece.left, piece.top, w, h, encoder->getEncoding());
        std::string error;
        if (!encoder->encodeRect(piece, source, &error)) {
            logErr("encoder wrote no payload for rect " + std::to_string(piece.left) + "," +
                   std::to_string(piece.top) + " " + std::to_string(w) + "x" + std::to_string(h) +
                   " - dropping the session rather than desyncing the stream");
            abortLink();
            return;
        }
        if (!link) return;  // a message handled during the encode ended the session
    }

    // 28. The pointer position, after the pixels it goes with.
    writePendingCursorAndPointer(out, false, pointerFlag);
    out.flush();

    // 29. The microphone offer waits for the first update.
    const int64_t now = clockNs();
    if (micOfferPending && nextMicOfferTime == 0) nextMicOfferTime = now + micOfferDelayMs * KNsPerMs;

    // 30, 31.
    const long long bytes = out.length() - startLength + (long long)(laneBytes);
    if (StageShot::wants(updateId)) {
        StageShot::writeImage("1capture", updateId, frameImage.data(), frame.width, frame.height,
                              int(frameImage.stride()), frameImage.bytesPerPixel());
        encoder->snapshotClientModel("2model", updateId);
        StageShot::writeRects("1sent", updateId, reinterpret_cast<const int32_t*>(splitRegions.data()),
                              int(splitRegions.size()));
    }

    // 33. What this update did not cover stays owed: the pieces over the
    // budget, and damage outside the area the update was built for (a
    // partial request must not lose changes elsewhere on the screen).
    keep.clear();
    if (!wholeFrame) unsentDamage(pendingRegion.rects, regions, frameRect, keep);

    // 32. The wire audit, while pendingRegion still holds this update's damage.
    // What stays owed is the pieces over the budget and the damage kept above.
    if (keep.empty()) {
        auditWire(splitRegions, overflowRects, moveCount);
    } else {
        thread_local std::vector<Rect> carried;
        carried.assign(overflowRects.begin(), overflowRects.end());
        carried.insert(carried.end(), keep.begin(), keep.end());
        auditWire(splitRegions, carried, moveCount);
    }

    pendingRegion.rects.clear();
    pendingRegion.mergeAt = Region::KMergeAtStart;
    if (pendingRegion.rects.capacity() > KKeepRegionCapacity) std::vector<Rect>().swap(pendingRegion.rects);
    for (const Rect& r : overflowRects) pendingRegion.addRect(r);
    for (const Rect& r : keep) pendingRegion.addRect(r);
    if (pendingRegion.rects.empty()) pendingSinceNs = 0;
    if (moveCount > 0) pendingMoves = ScreenMoves{};

    // 34, 35, 37.
    lastUpdateTime = now;
    rateControl.observeFrame(uint64_t(bytes));
    if (resync) {
        resyncPending = 0;
        resyncDelivered = true;
    }
    updateRequested = 0;
    updateInProgress = 0;
}

void RfbProtocol::writePendingCursorAndPointer(IBuffer& out, bool cursor, bool pointer) {
    if (cursor && cursorPending) {
        writeRect(out, cursorPendingHotX, cursorPendingHotY, cursorPendingWidth, cursorPendingHeight,
                  cursorPendingAlpha ? KAlphaCursor : KRichCursor);
        if (cursorPendingAlpha) out << int32_t(0);
        out.writeRawData(reinterpret_cast<const char*>(pendingCursorPixels.data()), int(pendingCursorPixels.size()));
        if (!cursorPendingAlpha)
            out.writeRawData(reinterpret_cast<const char*>(pendingCursorMask.data()), int(pendingCursorMask.size()));
    }
    if (cursor) cursorPending = false;

    if (pointer && pointerPending && clientEncodingSet.count(KPointerPos) != 0) {
        const bool clientSide = (pointerPendingClientOriginated || touchActive) &&
                                clientEncodingSet.count(KClientPointerPos) != 0;
        writeRect(out, pointerPendingX, pointerPendingY, 0, 0, clientSide ? KClientPointerPos : KPointerPos);
        pointerSentX = pointerPendingX;
        pointerSentY = pointerPendingY;
        pointerPending = false;
        pointerPendingClientOriginated = false;
    }
}

void RfbProtocol::serviceWhileEncoding() {
    auto closing = [this] { return !link || !link->isConnected() || disconnectReported || stopRequested.load(); };
    int handled = 0;
    for (; handled < KServiceMessages && link && link->bytesAvailable() > 0; ++handled) {
        uint8_t type = 0;
        if (link->peek(reinterpret_cast<char*>(&type), 1) != 1) return;
        // These change the format, the encodings, the request or the lanes of
        // the update being written: they wait for the session loop.
        if (type == 0 || type == 1 || type == 2 || type == 3 || type == 250) return;
        if (!processSyncMessage() || closing()) break;
    }
    if (handled == KServiceMessages && link && link->bytesAvailable() > 0) return;
    if (GVyMode && !closing() && input) input->flushKeyRepeats();
}

bool RfbProtocol::sendBudgetAllows() {
    if (!link) return false;
    // The control link, with its TCP tile lanes, or the datagram lane.
    const ILink::Congestion sample = samplePath();
    lastCongestion = sample;
    sendBudget.adjust(sample, rateControl, clockNs() / KNsPerUs);
    if (SendBudget::allows(sample, rateControl.budget)) return true;

    if (waitForLanePath(sample, rateControl.budget)) return false;
    if (sample.queuedBytes <= rateControl.budget) {
        // The excess sits in the socket, which the link cannot wait on.
        std::this_thread::sleep_for(std::chrono::milliseconds(KSocketDrainSleepMs));
    } else {
        link->waitForRoom(rateControl.budget, KRoomWaitMs);
    }
    return false;
}

}  // namespace Tavro
