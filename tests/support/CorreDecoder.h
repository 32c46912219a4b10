#pragma once
// Reference decoders of the CoRRE (4) and Zlib (6) rectangle bodies, written
// from the encodings' standard definitions and sharing no code with the
// encoders, plus a scripted sequence of screen frames for round trips. Test
// thread only.

#include "engine/frame/Format.h"
#include "engine/frame/Image.h"
#include "engine/frame/Rect.h"
#include "tests/support/ClientPicture.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct z_stream_s;

namespace Tavro {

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
