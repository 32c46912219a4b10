#pragma once
// Grey tile coding: the conversion of any captured rectangle to 8-bit grey,
// and the per-thread coder that turns one grey tile into the smallest of its
// payload kinds (one grey value, a zstd frame, a zstd frame against the tile
// the client holds, or a grey JPEG).
//
// Threads: packGrayRect and chooseGrayMode are plain functions, callable from
// any thread. A GrayCoder belongs to one thread: GrayCoder::forThisThread()
// creates the calling thread's coder on first use and it lives until that
// thread ends, serving every grey encoder that runs on the thread.

#include "engine/frame/JpegCompressor.h"
#include "engine/protocol/RfbNumbers.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct ZSTD_CCtx_s;

namespace Tavro {

class Image;
struct Rect;

// Payload kinds of one grey tile; the tile's encoding number is 25 + the kind.
enum class GrayMode : uint8_t {
    Uniform = 0,  // 1 byte: the value of every pixel
    Zstd = 1,     // one zstd frame of the tile's bytes
    Delta = 2,    // CRC-32 of the reference (LSB first), then a zstd frame against it
    Jpeg = 3,     // one greyscale baseline JPEG
};

// Encoding number of the first grey tile kind (uniform).
constexpr int32_t KGrayTileEncoding = Rfb::KGray;

// Converts rect of image to 8-bit grey into out: rect.width() bytes per row,
// top row first. out is resized to width x height (empty for an empty rect).
// The capture layout and its RGBX twin take the vector kernels; one-channel
// formats scale their channel to 0..255; any other format is weighted as
// (77 R + 150 G + 29 B) >> 8 from channels scaled to 0..255. rect must lie
// inside image and the image must hold its pixels (the caller checks).
void packGrayRect(const Image& image, const Rect& rect, std::vector<uint8_t>& out);

// One compressed candidate of a tile: whether it was produced, and its size
// in bytes.
struct GrayCandidate {
    bool ok = false;
    size_t size = 0;
};

// Picks the payload of a non-uniform tile of pixelCount bytes: zstd when it is
// no larger than delta and JPEG; else delta when no larger than JPEG; else
// JPEG when it is no larger than the raw pixels. A candidate that was not
// produced counts as pixelCount + 1 bytes. When that rule leaves nothing but a
// lossless frame was produced (the JPEG came out above the raw size yet below
// the zstd frame), the smaller lossless frame is taken rather than failing
// the tile. Returns false when no candidate is usable.
bool chooseGrayMode(const GrayCandidate& zstd, const GrayCandidate& delta, const GrayCandidate& jpeg,
                    size_t pixelCount, GrayMode* mode);

class GrayCoder {
public:
    // zstd settings of every frame: level 3, window log 18, no checksum and
    // no content size in the frame header.
    static constexpr int KZstdLevel = 3;
    static constexpr int KZstdWindowLog = 18;

    GrayCoder();
    ~GrayCoder();
    GrayCoder(const GrayCoder&) = delete;
    GrayCoder& operator=(const GrayCoder&) = delete;

    // The calling thread's coder, created on the thread's first call.
    static GrayCoder& forThisThread();

    // Codes one width x height tile of grey bytes (row length width) into
    // payload (replaced). reference, when not null, is the width x height
    // bytes the client holds at the tile and enables the delta candidate.
    // quality (clamped to 1..100) is the JPEG candidate's. A uniform tile is
    // coded as its one value without compression; any other tries every
    // applicable candidate and keeps the one chooseGrayMode picks. False,
    // with payload empty, for an empty tile or when no candidate is usable.
    bool codeTile(const uint8_t* pixels, int width, int height, const uint8_t* reference, int quality,
                  std::vector<uint8_t>& payload, GrayMode* mode);

    // The thread's JPEG compressor, also used for whole grey rectangles.
    JpegCompressor& jpeg() { return mJpeg; }

private:
    bool compressZstd(const uint8_t* pixels, size_t count, size_t* size);
    bool compressDelta(const uint8_t* pixels, const uint8_t* reference, size_t count, size_t* size);

    ZSTD_CCtx_s* mZstd = nullptr;    // owned; null when zstd could not start
    JpegCompressor mJpeg;            // this thread's grey JPEGs
    std::vector<uint8_t> mZstdOut;   // zstd candidate, compressBound(n) bytes
    std::vector<uint8_t> mDeltaOut;  // delta candidate: 4-byte CRC then the frame
};

}  // namespace Tavro
