#include "engine/frame/HextileEncoder.h"

#include "engine/frame/HextileTile.h"
#include "engine/frame/TaskPool.h"
#include "engine/link/IBuffer.h"
#include "engine/protocol/RfbNumbers.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace Tavro {

namespace {

// Rectangles up to this width and pixel count are sent as one piece.
constexpr int64_t KWholeMaxWidth = 2048;
constexpr int64_t KWholeMaxPixels = 16384;
// Pixels of a piece cut from a larger rectangle, at most.
constexpr int64_t KPieceMaxPixels = 65536;

// Writes every tile of the piece; T holds one masked pixel value. False when
// the output took fewer bytes than a tile.
template <typename T>
bool writeTiles(const Image& converted, const Rect& rect, int bytesPerPixel, IBuffer& out) {
    uint8_t body[KHextileMaxBody];
    return hextileEachTile<T>(converted, rect, bytesPerPixel, body, [&](uint8_t subencoding, int length) {
        out << subencoding;
        return length <= 0 || out.writeRawData(reinterpret_cast<const char*>(body), length) == length;
    });
}

// Most bytes the tiles of rect take.
size_t tilesBound(const Rect& rect) {
    const size_t columns = size_t(rect.width() + KHextileTileSize - 1) / KHextileTileSize;
    const size_t rows = size_t(rect.height() + KHextileTileSize - 1) / KHextileTileSize;
    return columns * rows * (1 + size_t(KHextileMaxBody));
}

// The same tile walk into bytes (room for tilesBound), continuing from
// carry; returns the count.
template <typename T>
size_t codeTiles(const Image& converted, const Rect& rect, int bytesPerPixel, HextileCarry& carry,
                 uint8_t* bytes) {
    uint8_t body[KHextileMaxBody];
    size_t n = 0;
    hextileEachTile<T>(converted, rect, bytesPerPixel, body, carry, [&](uint8_t subencoding, int length) {
        bytes[n++] = subencoding;
        if (length > 0) std::memcpy(bytes + n, body, size_t(length));
        n += size_t(std::max(length, 0));
        return true;
    });
    return n;
}

}  // namespace

HextileEncoder::HextileEncoder(const EncoderSetup& setup) : Encoder(setup) {}

HextileEncoder::~HextileEncoder() = default;

int HextileEncoder::getEncoding() const {
    return Rfb::KHextile;
}

void HextileEncoder::splitRect(const Rect& rect, std::vector<Rect>& pieces) const {
    splitPieces(rect, pieces);
}

void HextileEncoder::splitPieces(const Rect& rect, std::vector<Rect>& pieces) {
    const int64_t width = int64_t(rect.right) - rect.left;
    if (width <= KWholeMaxWidth && rect.area() <= KWholeMaxPixels) {
        pieces.push_back(rect);
        return;
    }
    // Here width > 0: a narrower rectangle has no area and stayed whole.
    const int64_t columnWidth = std::min(width, KWholeMaxWidth);
    const int64_t stripHeight = KPieceMaxPixels / columnWidth;
    for (int64_t top = rect.top; top < rect.bottom; top += stripHeight) {
        const int32_t bottom = int32_t(std::min<int64_t>(top + stripHeight, rect.bottom));
        for (int64_t left = rect.left; left < rect.right; left += columnWidth) {
            const int32_t right = int32_t(std::min<int64_t>(left + columnWidth, rect.right));
            pieces.push_back(Rect{int32_t(top), int32_t(left), bottom, right});
        }
    }
}

void HextileEncoder::prepareRects(const std::vector<Rect>& pieces, const Image* image) {
    mAhead.announce(pieces, image);
    mAheadImage = image;
}

bool HextileEncoder::readyAhead(void* owner, const Rect& piece) {
    HextileEncoder& encoder = *static_cast<HextileEncoder*>(owner);
    return encoder.Encoder::readyAhead(piece, encoder.mAheadImage, "HextileEncoder::prepareRects",
                                       &encoder.mBytesPerPixel, &encoder.mAheadConverter);
}

void HextileEncoder::codeAhead(void* owner, PieceAhead::Slot& slot) {
    const HextileEncoder& encoder = *static_cast<const HextileEncoder*>(owner);
    const Rect& piece = slot.rect;
    const size_t bound = tilesBound(piece);
    if (slot.bytes.size() < bound) slot.bytes.resize(bound);
    // One row of tiles at a time: the band each coding thread converts into
    // stays one tile row high whatever the piece's height.
    HextileCarry carry;
    size_t used = 0;
    for (int32_t top = piece.top; top < piece.bottom; top += KHextileTileSize) {
        const Rect row{top, piece.left, std::min(top + KHextileTileSize, piece.bottom), piece.right};
        Rect at;
        const Image* pixels = encoder.aheadPixels(encoder.mAheadConverter, row, *encoder.mAheadImage, &at);
        hextileWithPixelWord(encoder.mBytesPerPixel, [&](auto word) {
            used += codeTiles<decltype(word)>(*pixels, at, encoder.mBytesPerPixel, carry,
                                              slot.bytes.data() + used);
            return true;
        });
    }
    slot.used = used;
}

bool HextileEncoder::usesNativeFormat() const {
    return convertsPiecesItself();
}

bool HextileEncoder::encodeRect(const Rect& rect, const Image* image, std::string* error) {
    if (rect.isEmpty()) return true;
    if (out) {
        if (const PieceAhead::Slot* slot =
                mAhead.take(rect, image, *taskPool(), this, &readyAhead, &codeAhead)) {
            const int bytes = int(slot->used);
            if (out->writeBulk(reinterpret_cast<const char*>(slot->bytes.data()), bytes) != bytes)
                return fail(error, "HextileEncoder::encodeRect: the output took fewer bytes than a tile");
            return true;
        }
    }
    int bytesPerPixel = 0;
    Rect at;
    const Image* converted =
        piecePixels(rect, image, "HextileEncoder::encodeRect", mBand, &at, &bytesPerPixel, error);
    if (!converted) return false;
    const bool written = hextileWithPixelWord(bytesPerPixel, [&](auto word) {
        return writeTiles<decltype(word)>(*converted, at, bytesPerPixel, *out);
    });
    return written || fail(error, "HextileEncoder::encodeRect: the output took fewer bytes than a tile");
}

}  // namespace Tavro
