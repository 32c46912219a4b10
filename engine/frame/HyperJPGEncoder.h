#pragma once
// Encoding 21, tiled: cuts each rectangle into tiles of at most 256 x 256,
// picks each tile's JPEG quality and chroma from a quick look at its content
// (distinct colours, grey samples, flat 8 x 8 blocks, size and shape) and
// compresses the tiles in parallel on an encode pool. The tiles go out one
// JPEG after another in one rectangle body, or as separate tile payloads.
// A debug mode marks every tile with a dot showing its analysis score.
//
// Thread: the owning session's thread; tile jobs run on the pool's workers
// too, each with its own compressor and per-thread analysis state. analyze
// is safe from any thread.

#include "engine/frame/EncodePool.h"
#include "engine/frame/JPGEncoder.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Tavro {

class HyperJPGEncoder : public JPGEncoder {
public:
    // What the analysis of one tile chose.
    struct Complexity {
        int32_t quality = 100;         // 75..100
        bool halfWidthChroma = false;  // 4:2:2 (luma 2 x 1), else 4:4:4
        float score = 0.0f;            // 0..0.3; 0 when the analysis ended early
    };

    explicit HyperJPGEncoder(const EncoderSetup& setup);
    ~HyperJPGEncoder() override;

    int getEncoding() const override;

    // Writes one JPEG per tile of splitRect, each with its length first in
    // the tablet's own mode. Nothing is written on failure (in debug mode the
    // tiles before the failing one stay written).
    bool encodeRect(const Rect& rect, const Image* image, std::string* error) override;

    // Rectangles over 65,536 pixels become 256 x 256 tiles from their own
    // top-left corner, row by row, cut at the edges; others stay whole.
    void splitRect(const Rect& rect, std::vector<Rect>& pieces) const override;

    // True unless the debug mode (GDebugHyper) is on.
    bool canEncodeTileSet() const override;

    // One payload (encoding 21, one JPEG) per tile, in tile order.
    bool encodeTileSet(const std::vector<Rect>& tiles, const Image* image, std::vector<TilePayload>& payloads,
                       std::string* error) override;

    // Chooses the JPEG quality and chroma of rect of image. With greyShortcut
    // grey-only images and the full mono effect skip the scan. Uses only
    // per-thread state and the option globals.
    static Complexity analyze(const Rect& rect, const Image& image, bool greyShortcut);

    // Compresses one tile with the given settings into output (replaced).
    // Thread: any, with a compressor belonging to the calling thread.
    bool compressHyper(JpegCompressor& compressor, const Rect& rect, const Image& image,
                       const Complexity& complexity, std::vector<uint8_t>& output) const;

    // One JPEG per tile into outputs, in tile order; on the pool when parallel
    // and there are at least two tiles, else one after another.
    bool compressTiles(const std::vector<Rect>& tiles, const Image& image, bool parallel,
                       std::vector<std::vector<uint8_t>>& outputs);

    // Test hooks: the construction-time switches.
    void setParallel(bool parallel) { mParallel = parallel; }
    void setGreyShortcut(bool greyShortcut) { mGreyShortcut = greyShortcut; }

private:
    bool encodeDebug(const std::vector<Rect>& tiles, const Image& image, std::string* error);
    // The image the tiles are read from: the client-format conversion of
    // bounds, or image itself for grey-only clients. Null on failure.
    const Image* sourceFor(const Rect& bounds, const Image* image, std::string* error);
    bool writeTiles(const std::vector<std::vector<uint8_t>>& jpegs, std::string* error);

    JpegCompressor mSerialCompressor;    // tiles one after another, debug mode
    std::unique_ptr<Image> mDebugImage;  // debug mode's tile copy; made on first use
    EncodePool mPool;
    bool mParallel = true;
    bool mGreyShortcut = true;

    // The batch the pool's jobs read (set before map, which publishes it).
    std::vector<EncodePool::Job> mJobs;  // reused; one job per tile
    const std::vector<Rect>* mBatchTiles = nullptr;
    const Image* mBatchImage = nullptr;
    std::function<void()> mIdle;  // calls waitCallback when one is set
};

}  // namespace Tavro
