// The update writer of the wire session: turns the rectangle list of one
// update into a FramebufferUpdate on the link (desktop-size notices, CopyRects,
// the update mark, the cursor, encoded pieces, the pointer), keeps what could not
// be sent owed, and paces updates by the send budget. Session thread only.
#include "engine/base/Global.h"
#include "engine/frame/Color.h"
#include "engine/frame/StageShot.h"
#include "engine/frame/UpdateBudget.h"
#include "engine/input/Input.h"
#include "engine/link/IBuffer.h"
#include "engine/protocol/RfbNumbers.h"
#include "engine/protocol/RfbProtocol.h"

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
// The quality keying named tiles when there is no encoder store.
constexpr int32_t KNoStoreTileQuality = 100;
// The update mark's flags: the count of tiles on a lane in the low bits,
// then the resync and whole-frame bits.
constexpr uint16_t KMarkLaneTiles = 0x3FFF;
constexpr uint16_t KMarkResync = 0x4000;
constexpr uint16_t KMarkWholeFrame = 0x8000;

void writeHeader(IBuffer& out, uint16_t count) {
    out << uint8_t(Rfb::KFramebufferUpdate) << uint8_t(0) << uint16_t(count);
}

void writeRect(IBuffer& out, int32_t x, int32_t y, int32_t w, int32_t h, int32_t encoding) {
    out << uint16_t(x) << uint16_t(y) << uint16_t(w) << uint16_t(h) << int32_t(encoding);
}

Rect intersect(const Rect& a, const Rect& b) {
    return Rect{std::max(a.top, b.top), std::max(a.left, b.left), std::min(a.bottom, b.bottom),
                std::min(a.right, b.right)};
}

bool contains(const Rect& outer, const Rect& inner) {
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom;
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
            for (const Rect& part : parts)
                Region::subtract(part, sent, next);
            parts.swap(next);
            if (parts.empty()) break;
        }
        keep.insert(keep.end(), parts.begin(), parts.end());
    }
}

}  // namespace

// One update as its steps build it. The lists belong to the session thread
// and keep their storage between updates, so a steady stream of updates
// allocates nothing.
struct RfbProtocol::UpdateDraft {
    struct Lists {
        std::vector<Rect> pieces;                    // the rectangles the update sends
        std::vector<Rect> overflow;                  // pieces over the budget, still owed
        std::vector<TileCache::Lookup> names;        // each piece's tile name, in tile mode
        std::vector<Rect> tiles;                     // the pieces a tile-set encoder encodes
        std::vector<Encoder::TilePayload> payloads;  // one per tile
        std::vector<Check> checks;                   // the update mark's check records
        std::vector<Rect> keep;                      // damage outside the update, still owed
        std::vector<Rect> carried;                   // overflow and keep, for the wire audit
    };
    Lists& lists;
    long long startLength = 0;      // length of the link's output before the update
    bool cursor = false;            // the pending cursor shape goes out
    bool pointer = false;           // the pending pointer position goes out
    Encoder* encoder = nullptr;     // the encoder of the pieces
    Size frame;                     // the frame's size
    Rect frameRect;                 // the frame's bounds
    const Image* source = nullptr;  // the frame, or its conversion to the client's format
    bool wholeFrame = false;        // the encoder sends whole frames only
    int32_t moveCount = 0;          // CopyRects: the first moveCount pendingMoves
    bool tileMode = false;          // every piece goes by tile name
    bool canTileSet = false;        // the encoder makes all payloads ahead of writing
    bool useLanes = false;          // the tiles travel on a tile lane
    bool resync = false;            // the update mark carries the resync bit
    uint64_t laneBytes = 0;         // bytes the tile lane took
    int64_t now = 0;                // steady ns when the update was written
    long long bytes = 0;            // bytes of the update, link and lanes
};

void RfbProtocol::sendVideo(std::vector<Rect>& regions) {
    if (!openUpdate()) return;
    IBuffer& out = link->output();
    thread_local UpdateDraft::Lists lists;
    UpdateDraft draft{lists};
    draft.startLength = out.length();
    if (!refreshWholeScreen(regions)) return;
    if (sendDesktopSize(out)) return;
    draft.cursor = cursorPending;
    draft.pointer = pointerPending && clientEncodingSet.count(Rfb::KPointerPos) != 0;
    if (regions.empty()) {
        answerWithoutPixels(out, draft);
        return;
    }
    if (!pickEncoder(draft) || !checkFrameSize(draft) || !cutPieces(regions, draft)) return;
    convertPieces(draft);
    followMoves(draft);
    if (!encodeTiles(draft)) return;
    writeUpdateHeader(out, draft);
    writeMoves(out, draft);
    writeUpdateMark(out, draft);
    // The cursor shape goes ahead of the pixels: a client may decode pixel
    // rectangles on worker threads while it reads on, and some read a cursor
    // by switching their pixel format for a moment, which would make pixels
    // still waiting to be decoded come out in the cursor's format.
    writePendingCursorAndPointer(out, draft.cursor, false);
    if (!writePieces(out, draft)) return;
    // The pointer position goes after the pixels it goes with.
    writePendingCursorAndPointer(out, false, draft.pointer);
    out.flush();
    recordSentUpdate(out, draft);
    keepUnsentDamage(regions, draft);
    closeUpdate(draft);
}

bool RfbProtocol::openUpdate() {
    // Only an owed update is written, and never from inside another.
    if (!updateRequested) return false;
    if (updateInProgress) {
        updateInProgress = 0;
        return false;
    }
    if (!link) return false;
    updateInProgress = 1;
    return true;
}

bool RfbProtocol::refreshWholeScreen(std::vector<Rect>& regions) {
    if (!fullRefreshPending) return true;
    if (!frameBus) {
        updateInProgress = 0;
        return false;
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
        return false;
    }
    regions.assign(1, Rect{0, 0, capture.height, capture.width});
    pendingMoves = ScreenMoves{};
    return true;
}

bool RfbProtocol::sendDesktopSize(IBuffer& out) {
    if (!desktopSizePending) return false;
    const bool hasConfig = clientEncodingSet.count(Rfb::KDesktopConfiguration) != 0;
    const bool hasSize = clientEncodingSet.count(Rfb::KDesktopSize) != 0;
    if (frameImage.size.width > 0 && frameImage.size.height > 0) frameSize = frameImage.size;
    if (!hasConfig && !hasSize) {
        logOut("client doesn't support resolution updates, clearing flag");
        desktopSizePending = false;
        return false;
    }
    if (frameSize == announcedSize) {
        desktopSizePending = false;
        fullRefreshPending = 1;
        return false;
    }
    writeHeader(out, 1);
    if (hasConfig) {
        writeRect(out, 0, 0, frameSize.width, frameSize.height, Rfb::KDesktopConfiguration);
        out << uint8_t(1) << uint8_t(0) << uint16_t(0) << uint16_t(0) << uint16_t(0)
            << uint16_t(frameSize.width) << uint16_t(frameSize.height);
    } else {
        writeRect(out, 0, 0, frameSize.width, frameSize.height, Rfb::KDesktopSize);
    }
    out.flush();
    announcedSize = frameSize;
    lastUpdateTime = clockNs();
    desktopSizePending = false;
    fullRefreshPending = 1;
    updateRequested = 0;
    updateInProgress = 0;
    logOut("notified");
    return true;
}

void RfbProtocol::answerWithoutPixels(IBuffer& out, const UpdateDraft& draft) {
    if (fullRefreshPending || (updateRequested && !updateIncremental)) {
        updateInProgress = 0;
        return;
    }
    if (draft.cursor || draft.pointer) {
        writeHeader(out, uint16_t(int(draft.cursor) + int(draft.pointer)));
        writePendingCursorAndPointer(out, draft.cursor, draft.pointer);
        out.flush();
    } else if (!auditWhileQuiet(out)) {
        updateInProgress = 0;
        return;
    }
    lastUpdateTime = clockNs();
    updateRequested = 0;
    updateInProgress = 0;
}

bool RfbProtocol::pickEncoder(UpdateDraft& draft) {
    Encoder* encoder = nullptr;
    if (encoderStore) {
        encoder = encoderStore->select(preferredEncoding);
        if (!encoder) encoder = encoderStore->select(Rfb::KRaw);
    }
    if (!encoder) {
        updateInProgress = 0;
        return false;
    }
    encoder->waitCallback = [this] { serviceWhileEncoding(); };
    draft.encoder = encoder;
    return true;
}

bool RfbProtocol::checkFrameSize(UpdateDraft& draft) {
    if (!frameImage.hasPixels() || frameImage.size.width == 0 || frameImage.size.height == 0) {
        updateInProgress = 0;
        return false;
    }
    draft.frame = frameImage.size;
    draft.frameRect = frameImage.bounds();
    const Size& frame = draft.frame;
    const bool clientResizes = clientEncodingSet.count(Rfb::KDesktopConfiguration) != 0 ||
                               clientEncodingSet.count(Rfb::KDesktopSize) != 0;
    if (clientResizes && announcedSize.width > 0 && announcedSize.height > 0 && !(frame == announcedSize)) {
        logOut("frame is " + std::to_string(frame.width) + "x" + std::to_string(frame.height) +
               ", client holds " + std::to_string(announcedSize.width) + "x" +
               std::to_string(announcedSize.height) + "; announcing first");
        desktopSizePending = true;
        frameSize = frame;
        updateRequested = 1;
        updateInProgress = 0;
        return false;
    }
    return true;
}

bool RfbProtocol::cutPieces(const std::vector<Rect>& regions, UpdateDraft& draft) {
    std::vector<Rect>& pieces = draft.lists.pieces;
    resetList(pieces);
    pieces.reserve(4 * regions.size());

    // Pieces in the encoder's sizes; an encoder of whole frames sends the
    // frame, which also makes the moves pointless.
    draft.wholeFrame = draft.encoder->wholeFrameOnly();
    if (draft.wholeFrame) {
        pieces.assign(1, draft.frameRect);
        pendingMoves = ScreenMoves{};
    } else {
        for (const Rect& r : regions)
            draft.encoder->splitRect(r, pieces);
    }

    // Clipped to the frame; what cannot be sent is dropped and repainted by
    // a whole-screen update later.
    size_t kept = 0;
    size_t dropped = 0;
    for (const Rect& piece : pieces) {
        const Rect clipped = intersect(piece, draft.frameRect);
        const int32_t w = clipped.right - clipped.left;
        const int32_t h = clipped.bottom - clipped.top;
        if (w <= 0 || h <= 0 || w > KMaxSide || h > KMaxSide) {
            ++dropped;
            continue;
        }
        pieces[kept++] = clipped;
    }
    pieces.resize(kept);
    if (dropped > 0) {
        logOut("clipped " + std::to_string(dropped) + " rect(s) to the current framebuffer (" +
               std::to_string(draft.frame.width) + "x" + std::to_string(draft.frame.height) + ")");
        fullRefreshPending = 1;
    }

    // Disjoint, so that no pixel is sent twice; a whole-screen refresh is
    // done once every piece survived.
    Region::makeDisjoint(pieces);
    if (pieces.empty()) {
        updateInProgress = 0;
        return false;
    }
    if (dropped == 0) fullRefreshPending = 0;

    // At most KMaxPieces pieces, the largest; the rest stay owed.
    UpdateBudget::apply(pieces, KMaxPieces, draft.lists.overflow);
    return true;
}

void RfbProtocol::convertPieces(UpdateDraft& draft) {
    draft.source = &frameImage;
    Encoder& encoder = *draft.encoder;
    encoder.setConversionArea(Rect{});
    const bool effects = GFXNight || GFXMono || GFXColorMatrix || GFXQuantize;
    // The forced colour depth is the session's conversion, also of a format
    // that already holds no more bits (whose conversion then must not depend
    // on the area): the encoders read the picture in the client's format and
    // never convert it again.
    const bool forced = Color::forcedReduction().bits != 0;
    if (!effects && !forced && clientFormat.isEqualTo(frameImage.format)) return;
    conversionArea = boundingBox(draft.lists.pieces);
    // A frame already converted over an area holding this update's (a client
    // asking for the same screen again) keeps that area's conversion kernels,
    // so the client gets the same pixels for it.
    const uint64_t seq = heldFrame ? heldFrame->sequence : 0;
    const bool sameFrame = !effects && seq != 0 && seq == convertedSeq &&
                           convertedFormat.isEqualTo(clientFormat) && contains(convertedArea, conversionArea);
    const Rect area = sameFrame ? convertedArea : conversionArea;
    if (!effects && !forced && encoder.usesNativeFormat()) {
        // The encoder converts from the captured frame piece by piece with
        // the area's kernels; the session keeps no converted frame.
        encoder.setConversionArea(area);
        if (convertedImage.hasPixels()) convertedImage = Image();
        convertedHeld = false;
    } else {
        draft.source = &convertedImage;
        if (sameFrame && convertedHeld && convertedImage.size == frameImage.size) return;
        setupColorConversion(&frameImage, &convertedImage, area);
        convertedHeld = true;
    }
    convertedSeq = effects ? 0 : seq;
    convertedFormat = clientFormat;
    convertedArea = area;
}

void RfbProtocol::followMoves(UpdateDraft& draft) {
    draft.moveCount = pendingMoves.validCount();
    for (int32_t i = 0; i < draft.moveCount; ++i) {
        const ScreenMoves::Move& m = pendingMoves.moves[i];
        draft.encoder->applyMove(m.x0 - m.dx, m.y0 - m.dy, m.x0, m.y0, m.x1 - m.x0, m.y1 - m.y0);
    }
}

bool RfbProtocol::encodeTiles(UpdateDraft& draft) {
    Encoder& encoder = *draft.encoder;
    const std::vector<Rect>& pieces = draft.lists.pieces;
    std::vector<TileCache::Lookup>& names = draft.lists.names;
    std::vector<Rect>& tiles = draft.lists.tiles;
    std::vector<Encoder::TilePayload>& payloads = draft.lists.payloads;

    // Named tiles: a JPEG client that keeps tiles gets every piece by name.
    // All lookups run before anything is encoded, so a piece equal to an
    // earlier one of this update is already held.
    draft.tileMode = encoder.getEncoding() == Rfb::KJpeg && namedTiles;
    names.clear();
    if (draft.tileMode) {
        const int32_t quality = encoderStore ? encoderStore->jpegQuality : KNoStoreTileQuality;
        for (const Rect& piece : pieces)
            names.push_back(tileCache.lookupOrAdd(piece, *draft.source, quality));
    }

    // Tile-set encoders make all payloads before anything is written, so a
    // failure writes nothing. Tiles the client holds are not encoded.
    draft.canTileSet = encoder.canEncodeTileSet();
    tiles.clear();
    payloads.clear();
    if (draft.canTileSet) {
        for (size_t i = 0; i < pieces.size(); ++i)
            if (!draft.tileMode || !names[i].held) tiles.push_back(pieces[i]);
    }
    if (tiles.empty()) return true;
    std::string error;
    const bool ok = encoder.encodeTileSet(tiles, draft.source, payloads, &error);
    if (ok && payloads.size() == tiles.size()) return true;
    logErr("encoder produced nothing for " + std::to_string(tiles.size()) + " tiles - dropping this update");
    // The client was not told of tiles the cache now lists as held.
    if (draft.tileMode) {
        abortLink();
        return false;
    }
    updateInProgress = 0;
    return false;
}

void RfbProtocol::writeUpdateHeader(IBuffer& out, UpdateDraft& draft) {
    // The tiles go on a tile lane when one is ready and the client reads the
    // update mark that announces them.
    draft.useLanes =
        draft.canTileSet && !draft.tileMode && !draft.lists.tiles.empty() && updateMark && lanesReady();
    ++updateId;
    draft.resync = resyncPending != 0;
    const size_t count = size_t(draft.cursor) + size_t(draft.pointer) + size_t(draft.moveCount) +
                         (draft.useLanes ? 1 : (updateMark ? 1 : 0) + draft.lists.pieces.size());
    writeHeader(out, uint16_t(count));
}

void RfbProtocol::writeMoves(IBuffer& out, const UpdateDraft& draft) {
    for (int32_t i = 0; i < draft.moveCount; ++i) {
        const ScreenMoves::Move& m = pendingMoves.moves[i];
        writeRect(out, m.x0, m.y0, m.x1 - m.x0, m.y1 - m.y0, Rfb::KCopyRect);
        out << uint16_t(m.x0 - m.dx) << uint16_t(m.y0 - m.dy);
    }
}

void RfbProtocol::writeUpdateMark(IBuffer& out, UpdateDraft& draft) {
    if (!updateMark) return;
    std::vector<Check>& checks = draft.lists.checks;
    takeCheckpoint(checks);
    const uint16_t laneTiles = draft.useLanes ? uint16_t(draft.lists.tiles.size() & KMarkLaneTiles) : 0;
    const uint16_t flags =
        uint16_t(laneTiles | (draft.resync ? KMarkResync : 0) | (draft.wholeFrame ? KMarkWholeFrame : 0));
    writeRect(out, 0, 0, 0, 0, Rfb::KUpdateMark);
    writeMarkBody(out, flags, checks);
    out.flush();
}

bool RfbProtocol::writePieces(IBuffer& out, UpdateDraft& draft) {
    const std::vector<Rect>& pieces = draft.lists.pieces;
    const std::vector<Encoder::TilePayload>& payloads = draft.lists.payloads;
    if (draft.useLanes) {
        if (sendTilesOnLanes(draft.lists.tiles, payloads, updateId, draft.laneBytes)) return true;
        logErr("a lane would not take this update's tiles - dropping the session rather than stranding them");
        abortLink();
        return false;
    }
    Encoder& encoder = *draft.encoder;
    // Pieces encoded one by one below may be encoded ahead, at once.
    if (!draft.canTileSet && !draft.tileMode) encoder.prepareRects(pieces, draft.source);
    size_t payloadIndex = 0;
    for (size_t index = 0; index < pieces.size(); ++index) {
        const Rect& piece = pieces[index];
        const int32_t w = uint16_t(piece.right - piece.left);
        const int32_t h = uint16_t(piece.bottom - piece.top);
        if (w == 0 || h == 0 || w > KMaxSide || h > KMaxSide) {
            logErr("BUG: unsendable rect (" + std::to_string(w) + "x" + std::to_string(h) +
                   ") survived filtering; sending it anyway to keep the rect count honest");
        }
        if (draft.tileMode) {
            // A held tile is its id alone; a new one continues with its body.
            const TileCache::Lookup& name = draft.lists.names[index];
            writeRect(out, piece.left, piece.top, w, h, name.held ? Rfb::KHeldTile : Rfb::KNewTile);
            out << uint64_t(name.id);
            if (name.held) continue;
        }
        if (draft.canTileSet) {
            const Encoder::TilePayload& payload = payloads[payloadIndex++];
            if (!draft.tileMode) writeRect(out, piece.left, piece.top, w, h, payload.encoding);
            if (GVyMode) out << uint32_t(payload.bytes.size());
            out.writeRawData(reinterpret_cast<const char*>(payload.bytes.data()), int(payload.bytes.size()));
            continue;
        }
        if (!draft.tileMode) writeRect(out, piece.left, piece.top, w, h, encoder.getEncoding());
        std::string error;
        if (!encoder.encodeRect(piece, draft.source, &error)) {
            logErr("encoder wrote no payload for rect " + std::to_string(piece.left) + "," +
                   std::to_string(piece.top) + " " + std::to_string(w) + "x" + std::to_string(h) +
                   " - dropping the session rather than desyncing the stream");
            abortLink();
            return false;
        }
        if (!link) return false;  // a message handled during the encode ended the session
    }
    return true;
}

void RfbProtocol::recordSentUpdate(IBuffer& out, UpdateDraft& draft) {
    draft.now = clockNs();
    // The microphone offer waits for the first update.
    if (micOfferPending && nextMicOfferTime == 0) nextMicOfferTime = draft.now + micOfferDelayMs * KNsPerMs;
    draft.bytes = out.length() - draft.startLength + (long long)(draft.laneBytes);
    // What the link carried of it counts as read once the client took it in.
    readingCredit.noteUpdate(out.length(), out.length() - draft.startLength);
    if (StageShot::wants(updateId)) {
        StageShot::writeImage("1capture", updateId, frameImage.data(), draft.frame.width, draft.frame.height,
                              int(frameImage.stride()), frameImage.bytesPerPixel());
        draft.encoder->snapshotClientModel("2model", updateId);
        StageShot::writeRects("1sent", updateId, reinterpret_cast<const int32_t*>(draft.lists.pieces.data()),
                              int(draft.lists.pieces.size()));
    }
}

void RfbProtocol::keepUnsentDamage(const std::vector<Rect>& regions, UpdateDraft& draft) {
    const std::vector<Rect>& overflow = draft.lists.overflow;
    std::vector<Rect>& keep = draft.lists.keep;
    // What this update did not cover stays owed: the pieces over the budget,
    // and damage outside the area the update was built for (a partial
    // request must not lose changes elsewhere on the screen).
    keep.clear();
    if (!draft.wholeFrame) unsentDamage(pendingRegion.rects, regions, draft.frameRect, keep);

    // The wire audit runs while pendingRegion still holds this update's damage.
    if (keep.empty()) {
        auditWire(draft.lists.pieces, overflow, draft.moveCount);
    } else {
        std::vector<Rect>& carried = draft.lists.carried;
        carried.assign(overflow.begin(), overflow.end());
        carried.insert(carried.end(), keep.begin(), keep.end());
        auditWire(draft.lists.pieces, carried, draft.moveCount);
    }

    pendingRegion.rects.clear();
    pendingRegion.mergeAt = Region::KMergeAtStart;
    if (pendingRegion.rects.capacity() > KKeepRegionCapacity) std::vector<Rect>().swap(pendingRegion.rects);
    for (const Rect& r : overflow)
        pendingRegion.addRect(r);
    for (const Rect& r : keep)
        pendingRegion.addRect(r);
    if (pendingRegion.rects.empty()) pendingSinceNs = 0;
    if (draft.moveCount > 0) pendingMoves = ScreenMoves{};
}

void RfbProtocol::closeUpdate(const UpdateDraft& draft) {
    lastUpdateTime = draft.now;
    rateControl.observeFrame(uint64_t(draft.bytes));
    if (draft.resync) {
        resyncPending = 0;
        resyncDelivered = true;
    }
    updateRequested = 0;
    updateInProgress = 0;
}

void RfbProtocol::writePendingCursorAndPointer(IBuffer& out, bool cursor, bool pointer) {
    if (cursor && cursorPending) {
        writeRect(out, cursorPendingHotX, cursorPendingHotY, cursorPendingWidth, cursorPendingHeight,
                  cursorPendingAlpha ? Rfb::KCursorWithAlpha : Rfb::KRichCursor);
        if (cursorPendingAlpha) out << int32_t(0);
        out.writeRawData(reinterpret_cast<const char*>(pendingCursorPixels.data()),
                         int(pendingCursorPixels.size()));
        if (!cursorPendingAlpha)
            out.writeRawData(reinterpret_cast<const char*>(pendingCursorMask.data()),
                             int(pendingCursorMask.size()));
    }
    if (cursor) cursorPending = false;

    if (pointer && pointerPending && clientEncodingSet.count(Rfb::KPointerPos) != 0) {
        const bool clientSide = (pointerPendingClientOriginated || touchActive) &&
                                clientEncodingSet.count(Rfb::KClientPointerPos) != 0;
        writeRect(out, pointerPendingX, pointerPendingY, 0, 0,
                  clientSide ? Rfb::KClientPointerPos : Rfb::KPointerPos);
        pointerSentX = pointerPendingX;
        pointerSentY = pointerPendingY;
        pointerPending = false;
        pointerPendingClientOriginated = false;
    }
}

void RfbProtocol::serviceWhileEncoding() {
    auto closing = [this] {
        return !link || !link->isConnected() || disconnectReported || stopRequested.load();
    };
    int handled = 0;
    for (; handled < KServiceMessages && link && link->bytesAvailable() > 0; ++handled) {
        uint8_t type = 0;
        if (link->peek(reinterpret_cast<char*>(&type), 1) != 1) return;
        // These change the format, the encodings or the lanes of the update
        // being written: they wait for the session loop, and so does what
        // follows them.
        if (type == Rfb::KSetPixelFormat || type == Rfb::KFixColourMapEntries || type == Rfb::KSetEncodings ||
            type == Rfb::KLanesControl)
            return;
        // A request changes the request of the update being written: one is
        // read and held for the session loop, so that the input and audio
        // behind it are handled now; a second waits in the link.
        if (type == Rfb::KFramebufferUpdateRequest) {
            if (heldRequest.held) return;
            holdRequests = true;
            const bool read = processSyncMessage();
            holdRequests = false;
            if (!read || closing()) break;
            continue;
        }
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
