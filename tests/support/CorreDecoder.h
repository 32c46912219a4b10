#pragma once
// Reference decoders of the CoRRE (4) and Zlib (6) rectangle bodies, written
// from the encodings' standard definitions and sharing no code with the
// encoders, plus the client-side picture they paint into and a scripted
// sequence of screen frames for round trips. Test thread only.

#include "engine/frame/Format.h"
#include "engine/frame/Image.h"
#include "engine/frame/Rect.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct z_stream_s;

namespace Tavro {

// The picture a client holds: packed rows of bytesPerPixel-byte pixels in the
// client's format.
struct ClientPicture {
    int32_t width = 0;
    int32_t height = 0;
    int bytesPerPixel = 4;
    std::vector<uint8_t> pixels;

    ClientPicture() = default;
    ClientPicture(int32_t w, int32_t h, int bpp) : width(w), height(h), bytesPerPixel(bpp), pixels(size_t(w) * size_t(h) * size_t(bpp), 0) {}
    uint8_t* at(int32_t x, int32_t y) { return pixels.data() + (size_t(y) * size_t(width) + size_t(x)) * size_t(bytesPerPixel); }
    // Copies rows of rect.width() pixels, back to back, into rect.
    void putRows(const Rect& rect, const uint8_t* rows);
    // Paints every pixel of rect with one pixel's bytes.
    void fill(const Rect& rect, const uint8_t* pixel);
    // First differing pixel as "(x,y)", "" when equal (sizes must match).
    std::string firstDifference(const ClientPicture& other) const;
};

// Reads a received byte stream from a position; integers in the link's byte
// order. Every read fails (returns false) rather than running past the end.
class WireReader {
public:
    WireReader(const std::vector<uint8_t>& bytes, size_t position, bool littleEndian)
        : mBytes(bytes), mPos(position), mLittleEndian(littleEndian) {}
    bool u8(uint8_t& value);
    bool u32(uint32_t& value);
    // Points *data at the next count bytes and skips them.
    bool take(size_t count, const uint8_t** data);
    size_t position() const { return mPos; }

private:
    const std::vector<uint8_t>& mBytes;
    size_t mPos;
    bool mLittleEndian;
};

// One CoRRE body for rect: count, background, then pixel, x, y, w, h per
// subrectangle. Subrectangles must lie inside the rectangle.
bool decodeCorre(WireReader& wire, const Rect& rect, ClientPicture& picture, std::string* error);

// The client's side of the Zlib encoding: one inflate stream for the whole
// connection, fed each body (u32 length, then that many bytes) in turn.
class ZlibDecoder {
public:
    ZlibDecoder();
    ~ZlibDecoder();
    ZlibDecoder(const ZlibDecoder&) = delete;
    ZlibDecoder& operator=(const ZlibDecoder&) = delete;

    // Inflates exactly rect's pixels from the body and paints them; fails when
    // the body holds fewer or more bytes than that, or inflate refuses it.
    bool decode(WireReader& wire, const Rect& rect, ClientPicture& picture, std::string* error);

private:
    z_stream_s* mStream;
    std::vector<uint8_t> mPixels;
};

// A scripted screen: text-like, photo-like, solid and tiny changes, each frame
// with the rectangles it changed. Frames are in the capture layout.
class SceneSequence {
public:
    SceneSequence(int32_t width, int32_t height, uint32_t seed);
    // Advances to the next frame: frame 0 paints everything, later frames
    // change a few areas (every tenth the whole screen). Returns the damage.
    const std::vector<Rect>& next();
    const Image& frame() const { return mFrame; }
    int index() const { return mIndex; }

private:
    void paintText(const Rect& rect);
    void paintPhoto(const Rect& rect);
    void paintSolid(const Rect& rect, uint32_t bgrx);
    Rect randomRect(int32_t maxW, int32_t maxH);

    Image mFrame;
    std::vector<Rect> mDamage;
    uint32_t mState;
    int mIndex = -1;
};

}  // namespace Tavro
