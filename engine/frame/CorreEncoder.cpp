#include "engine/frame/CorreEncoder.h"

#include "engine/frame/TaskPool.h"
#include "engine/link/IBuffer.h"
#include "engine/protocol/RfbNumbers.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <emmintrin.h>
#include <string>

namespace Tavro {

namespace {

// Largest side one coordinate byte can carry.
constexpr int32_t KMaxWireSide = 255;
// Pieces of at most this many pixels take their top-left pixel as background.
constexpr int KSmallPiece = 16;
// Subrectangles reserved in each list when the encoder is made.
constexpr size_t KReservedSubrects = 256;

// Pixel value from B stored bytes, the first byte least significant.
template <typename T, int B>
inline T loadPixel(const uint8_t* p) {
    if constexpr (B == 1) {
        return p[0];
    } else if constexpr (B == 2) {
        return T(p[0] | p[1] << 8);
    } else if constexpr (B == 3) {
        return T(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16);
    } else {
        return T(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    }
}

// The B bytes of a pixel value in stored order (inverse of loadPixel).
template <int B>
inline uint8_t* storePixel(uint8_t* d, uint32_t value) {
    for (int i = 0; i < B; ++i)
        d[i] = uint8_t(value >> (8 * i));
    return d + B;
}

// The first x in [x, end) whose value differs from value, or end. Sixteen
// bytes of values are compared at a time.
template <typename T>
inline int32_t nextDifferent(const T* row, int32_t x, int32_t end, T value) {
    constexpr int32_t KLanes = int32_t(16 / sizeof(T));
    __m128i wanted;
    if constexpr (sizeof(T) == 1) {
        wanted = _mm_set1_epi8(char(value));
    } else if constexpr (sizeof(T) == 2) {
        wanted = _mm_set1_epi16(short(value));
    } else {
        wanted = _mm_set1_epi32(int(value));
    }
    for (; x + KLanes <= end; x += KLanes) {
        const __m128i values = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
        __m128i same;
        if constexpr (sizeof(T) == 1) {
            same = _mm_cmpeq_epi8(values, wanted);
        } else if constexpr (sizeof(T) == 2) {
            same = _mm_cmpeq_epi16(values, wanted);
        } else {
            same = _mm_cmpeq_epi32(values, wanted);
        }
        const unsigned differ = unsigned(_mm_movemask_epi8(same)) ^ 0xFFFFu;
        if (differ != 0) return x + int32_t(__builtin_ctz(differ) / sizeof(T));
    }
    while (x < end && row[x] == value)
        ++x;
    return x;
}

// Counts of sampled pixel values, for choosing the background. Open
// addressing over a fixed table; only the slots used by one piece are
// cleared afterwards. A piece of at most 255 x 255 samples fewer than 800
// values, so the table never fills. One per thread, like the scratch buffers.
class CountTable {
public:
    static constexpr size_t KSlots = 2048;

    void add(uint32_t value) {
        size_t slot = (value * 2654435761u) >> 21;  // top 11 bits of a Fibonacci hash
        while (mCounts[slot] != 0 && mKeys[slot] != value)
            slot = (slot + 1) & (KSlots - 1);
        if (mCounts[slot] == 0) {
            mKeys[slot] = value;
            mOrder[mUsed++] = uint16_t(slot);
        }
        ++mCounts[slot];
    }

    // The value with the highest count; among equals the one sampled first.
    // Empties the table.
    uint32_t takeMostFrequent() {
        uint32_t best = 0;
        int32_t bestCount = 0;
        for (size_t i = 0; i < mUsed; ++i) {
            const size_t slot = mOrder[i];
            if (mCounts[slot] > bestCount) {
                bestCount = mCounts[slot];
                best = mKeys[slot];
            }
            mCounts[slot] = 0;
        }
        mUsed = 0;
        return best;
    }

private:
    std::array<uint32_t, KSlots> mKeys{};
    std::array<int32_t, KSlots> mCounts{};
    std::array<uint16_t, KSlots> mOrder{};
    size_t mUsed = 0;
};

CountTable& countTable() {
    thread_local CountTable table;
    return table;
}

}  // namespace

CorreEncoder::CorreEncoder(const EncoderSetup& setup) : Encoder(setup) {
    mSubrects.reserve(KReservedSubrects);
    mColours.reserve(KReservedSubrects);
}

CorreEncoder::~CorreEncoder() = default;

int CorreEncoder::getEncoding() const {
    return Rfb::KCorre;
}

void CorreEncoder::splitRect(const Rect& rect, std::vector<Rect>& pieces) const {
    // Row strips of 128 from the top, each cut into columns of 128 from the
    // left: the order in which "top strip above the rest, left part above the
    // rest" stack splitting emits them. A rectangle with no rows or columns
    // comes back unchanged (or cut along its other side only).
    int32_t top = rect.top;
    do {
        const int32_t bottom = int64_t(rect.bottom) - top > KMaxPiece ? top + KMaxPiece : rect.bottom;
        int32_t left = rect.left;
        do {
            const int32_t right = int64_t(rect.right) - left > KMaxPiece ? left + KMaxPiece : rect.right;
            pieces.push_back(Rect{top, left, bottom, right});
            left = right;
        } while (left < rect.right);
        top = bottom;
    } while (top < rect.bottom);
}

uint32_t CorreEncoder::comparisonMask(const Format& format) {
    const uint64_t colourBits = uint64_t(format.redMax) << format.redShift |
                                uint64_t(format.greenMax) << format.greenShift |
                                uint64_t(format.blueMax) << format.blueShift;
    switch (format.bitsPerPixel / 8) {
        case 1:
            return uint32_t(colourBits & 0xFFu);
        case 2: {
            const uint32_t mask = uint32_t(colourBits & 0xFFFFu);
            return format.bigEndian ? ((mask & 0xFFu) << 8 | mask >> 8) : mask;
        }
        case 3:
            return uint32_t(colourBits & 0xFFFFFFu);
        default: {
            const uint32_t mask = uint32_t(colourBits & 0xFFFFFFFFu) | 0xFF000000u;
            return format.bigEndian ? __builtin_bswap32(mask) : mask;
        }
    }
}

void CorreEncoder::prepareRects(const std::vector<Rect>& pieces, const Image* image) {
    mAhead.announce(pieces, image);
    mAheadImage = image;
}

bool CorreEncoder::readyAhead(void* owner, const Rect& piece) {
    // Ahead only for pieces that encodeRect would code rather than refuse.
    CorreEncoder& encoder = *static_cast<CorreEncoder*>(owner);
    if (piece.width() > KMaxWireSide || piece.height() > KMaxWireSide) return false;
    return encoder.Encoder::readyAhead(piece, encoder.mAheadImage, "CorreEncoder::prepareRects",
                                       &encoder.mAheadBytesPerPixel, &encoder.mAheadConverter);
}

void CorreEncoder::codeAhead(void* owner, PieceAhead::Slot& slot) {
    const CorreEncoder& encoder = *static_cast<const CorreEncoder*>(owner);
    Rect at;
    const Image* image = encoder.aheadPixels(encoder.mAheadConverter, slot.rect, *encoder.mAheadImage, &at);
    const uint32_t mask = comparisonMask(image->format);
    thread_local std::vector<Rect> subrects;
    thread_local std::vector<uint32_t> colours;
    switch (encoder.mAheadBytesPerPixel) {
        case 1:
            packPayload<uint8_t, 1>(findSubrects<uint8_t, 1>(*image, at, mask, subrects, colours), subrects,
                                    colours, slot.bytes);
            break;
        case 2:
            packPayload<uint16_t, 2>(findSubrects<uint16_t, 2>(*image, at, mask, subrects, colours), subrects,
                                     colours, slot.bytes);
            break;
        case 3:
            packPayload<uint32_t, 3>(findSubrects<uint32_t, 3>(*image, at, mask, subrects, colours), subrects,
                                     colours, slot.bytes);
            break;
        default:
            packPayload<uint32_t, 4>(findSubrects<uint32_t, 4>(*image, at, mask, subrects, colours), subrects,
                                     colours, slot.bytes);
            break;
    }
    slot.used = slot.bytes.size();
    slot.count = uint32_t(subrects.size());
}

bool CorreEncoder::usesNativeFormat() const {
    return convertsPiecesItself();
}

bool CorreEncoder::encodeRect(const Rect& rect, const Image* image, std::string* error) {
    if (!out) return fail(error, "CorreEncoder::encodeRect: no output buffer");
    if (const PieceAhead::Slot* slot = mAhead.take(rect, image, *taskPool(), this, &readyAhead, &codeAhead)) {
        *out << static_cast<unsigned int>(slot->count);
        const int bytes = int(slot->used);
        if (out->writeRawData(reinterpret_cast<const char*>(slot->bytes.data()), bytes) != bytes)
            return fail(error,
                        "CorreEncoder::encodeRect: the output took fewer bytes than the subrectangles");
        return true;
    }
    if (rect.isEmpty()) {
        // Nothing to draw: count 0 and a background pixel whose value paints
        // no pixel, so the client still reads a well-formed body.
        const int bytesPerPixel = pixelBytes(clientFormat);
        if (bytesPerPixel == 0) {
            return fail(error, "CorreEncoder::encodeRect: the client pixel size is not 1 to 4 whole bytes");
        }
        static constexpr char KZeroPixel[4] = {0, 0, 0, 0};
        *out << 0u;
        out->writeRawData(KZeroPixel, bytesPerPixel);
        return true;
    }
    if (rect.width() > KMaxWireSide || rect.height() > KMaxWireSide) {
        return fail(error, "CorreEncoder::encodeRect: the piece is wider or taller than 255 pixels");
    }
    int bytesPerPixel = 0;
    Rect at;
    const Image* converted =
        piecePixels(rect, image, "CorreEncoder::encodeRect", mBand, &at, &bytesPerPixel, error);
    if (!converted) return false;
    const Format& format = converted->format;

    const uint32_t mask = comparisonMask(format);
    bool written = false;
    switch (bytesPerPixel) {
        case 1:
            written = encodePiece<uint8_t, 1>(*converted, at, mask);
            break;
        case 2:
            written = encodePiece<uint16_t, 2>(*converted, at, mask);
            break;
        case 3:
            written = encodePiece<uint32_t, 3>(*converted, at, mask);
            break;
        default:
            written = encodePiece<uint32_t, 4>(*converted, at, mask);
            break;
    }
    if (!written) {
        return fail(error, "CorreEncoder::encodeRect: the output took fewer bytes than the subrectangles");
    }
    return true;
}

template <typename T, int B>
bool CorreEncoder::encodePiece(const Image& converted, const Rect& rect, uint32_t mask32) {
    const T background = findSubrects<T, B>(converted, rect, mask32, mSubrects, mColours);
    std::vector<uint8_t>& packed = scratch(Scratch::Packed);
    packPayload<T, B>(background, mSubrects, mColours, packed);
    *out << static_cast<unsigned int>(mSubrects.size());
    const int bytes = int(packed.size());
    return out->writeRawData(reinterpret_cast<const char*>(packed.data()), bytes) == bytes;
}

template <typename T, int B>
T CorreEncoder::findSubrects(const Image& converted, const Rect& rect, uint32_t mask32,
                             std::vector<Rect>& subrects, std::vector<uint32_t>& colours) {
    const T mask = T(mask32);
    const int32_t w = rect.width();
    const int32_t h = rect.height();
    const size_t stride = converted.stride();
    const uint8_t* base = converted.pixel(rect.left, rect.top);
    auto at = [&](int32_t x, int32_t y) -> T {
        return T(loadPixel<T, B>(base + size_t(y) * stride + size_t(x) * B) & mask);
    };

    // Solid piece: corners first, then every pixel.
    const T first = at(0, 0);
    if (first == at(w - 1, 0) && first == at(0, h - 1) && first == at(w - 1, h - 1)) {
        bool solid = true;
        for (int32_t y = 0; y < h && solid; ++y) {
            const uint8_t* p = base + size_t(y) * stride;
            for (int32_t x = 0; x < w; ++x, p += B) {
                if (T(loadPixel<T, B>(p) & mask) != first) {
                    solid = false;
                    break;
                }
            }
        }
        if (solid) {
            subrects.clear();
            colours.clear();
            return first;
        }
    }

    // Working copy: masked values, rows packed.
    std::vector<uint8_t>& work = scratch(Scratch::Work);
    work.resize(size_t(w) * size_t(h) * sizeof(T));
    T* copy = reinterpret_cast<T*>(work.data());
    // Values stored whole (B equal to the value's size) under a mask that
    // keeps every bit are the stored bytes as they are.
    const bool plainCopy = B == int(sizeof(T)) && mask == T(~T(0));
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* p = base + size_t(y) * stride;
        T* d = copy + size_t(y) * size_t(w);
        if (plainCopy) {
            std::memcpy(d, p, size_t(w) * sizeof(T));
            continue;
        }
        for (int32_t x = 0; x < w; ++x, p += B)
            d[x] = T(loadPixel<T, B>(p) & mask);
    }
    auto cell = [&](int32_t x, int32_t y) -> T& { return copy[size_t(y) * size_t(w) + size_t(x)]; };

    // Background: the top-left pixel of small pieces, else the most frequent
    // value of a grid sample with the corners counted once more.
    T background = copy[0];
    if (int64_t(w) * h > KSmallPiece) {
        const int32_t step = std::max<int32_t>(2, std::min(w / 4, h / 4));
        CountTable& counts = countTable();
        for (int32_t y = 0; y < h; y += step) {
            for (int32_t x = 0; x < w; x += step)
                counts.add(cell(x, y));
        }
        if (w >= 2 && h >= 2) {
            counts.add(cell(0, 0));
            counts.add(cell(w - 1, 0));
            counts.add(cell(0, h - 1));
            counts.add(cell(w - 1, h - 1));
        }
        background = T(counts.takeMostFrequent());
    }

    // Search in row order; each found block is painted over with the
    // background so later positions inside it are skipped.
    subrects.clear();
    colours.clear();
    for (int32_t y = 0; y < h; ++y) {
        const T* line = &cell(0, y);
        for (int32_t x = nextDifferent(line, 0, w, background); x < w;
             x = nextDifferent(line, x + 1, w, background)) {
            const T colour = line[x];

            int32_t horizontalLimit = x;
            int32_t verticalLimit = x;
            int32_t horizontalHeight = 0;
            bool horizontalOpen = true;
            int32_t row = y;
            for (; row < h && cell(x, row) == colour; ++row) {
                // Later rows need the run only as far as the horizontal limit:
                // the vertical limit never exceeds it.
                const int32_t scanEnd = row == y ? w - 1 : horizontalLimit;
                int32_t runEnd = x;
                while (runEnd < scanEnd && cell(runEnd + 1, row) == colour)
                    ++runEnd;
                if (row == y) {
                    horizontalLimit = verticalLimit = runEnd;
                    horizontalHeight = 1;
                    continue;
                }
                verticalLimit = std::min(verticalLimit, runEnd);
                if (horizontalOpen && runEnd >= horizontalLimit) {
                    ++horizontalHeight;
                } else {
                    horizontalOpen = false;
                }
            }
            const int32_t rowsScanned = row - y;
            const int64_t horizontalArea = int64_t(horizontalLimit - x + 1) * horizontalHeight;
            const int64_t verticalArea = int64_t(verticalLimit - x + 1) * rowsScanned;
            const Rect found = horizontalArea > verticalArea
                                   ? Rect{y, x, y + horizontalHeight, horizontalLimit + 1}
                                   : Rect{y, x, y + rowsScanned, verticalLimit + 1};
            subrects.push_back(found);
            colours.push_back(colour);
            for (int32_t fy = found.top; fy < found.bottom; ++fy) {
                T* d = &cell(found.left, fy);
                std::fill(d, d + found.width(), background);
            }
        }
    }
    return background;
}

template <typename T, int B, typename Bytes>
void CorreEncoder::packPayload(T background, const std::vector<Rect>& subrects,
                               const std::vector<uint32_t>& colours, Bytes& packed) {
    // The count goes through the typed output (link byte order); the rest is
    // assembled once and written as one run of bytes.
    const size_t count = subrects.size();
    packed.resize(size_t(B) + count * size_t(B + 4));
    uint8_t* d = storePixel<B>(packed.data(), background);
    const Rect* r = subrects.data();
    const uint32_t* c = colours.data();
    for (size_t i = 0; i < count; ++i, d += B + 4) {
        // Each entry is assembled in a local and stored at once: byte stores
        // straight into the output could alias the lists and force reloads.
        uint8_t entry[B + 4];
        storePixel<B>(entry, c[i]);
        entry[B] = uint8_t(r[i].left);
        entry[B + 1] = uint8_t(r[i].top);
        entry[B + 2] = uint8_t(r[i].right - r[i].left);
        entry[B + 3] = uint8_t(r[i].bottom - r[i].top);
        std::memcpy(d, entry, sizeof entry);
    }
}

}  // namespace Tavro
