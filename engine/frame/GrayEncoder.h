#pragma once
// Grey tiles for clients whose pixel format is grey only (the store creates
// this encoder for encoding 25). Each update is cut into tiles of at most
// 256 x 256 pixels and every tile is coded on its own, in parallel on an
// encode pool, as the smallest of: one grey value (25), a zstd frame (26), a
// zstd frame against the tile the client already holds (27), or a grey JPEG
// (28). A model of the client's grey picture (GrayMirror) makes the third kind
// possible; it follows every tile set, rectangle and screen move. A rectangle
// sent outside the tile path goes out as one grey JPEG (encoding 28).
//
// Threads: every member is called on the owning session's thread. During a
// tile set the tile jobs run at once on the pool's workers and on the session
// thread; each reads the frame and its own slot and writes only its own slot
// and payload, so the mirror, read before the batch and written after it,
// needs no lock.

#include "engine/frame/EncodePool.h"
#include "engine/frame/Encoder.h"
#include "engine/frame/GrayCoder.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Tavro {

// The grey picture the client holds, as far as the encoder knows it. Both
// planes are row-major, width x height bytes, and stay empty until the first
// tile set; while they are empty every operation does nothing and the client
// is taken to hold nothing. Session thread only.
struct GrayMirror {
    int32_t width = 0;  // size of the last image coded as a tile set
    int32_t height = 0;
    std::vector<uint8_t> grey;   // the grey value the client holds at each pixel
    std::vector<uint8_t> known;  // non-zero where the client holds exactly `grey`

    bool empty() const { return grey.empty() || known.empty(); }
    // Takes the size with both planes zero: nothing known.
    void reset(int32_t newWidth, int32_t newHeight);
    // True when rect lies inside the planes and every pixel of it is known.
    bool holdsExactly(const Rect& rect) const;
    // Copies rect (inside the planes) of `grey` into out, row length its width.
    void copyOut(const Rect& rect, std::vector<uint8_t>& out) const;
    // The client now holds tile exactly: copies rows (row length the tile's
    // width) into `grey` and marks them known, clipped to the planes.
    void store(const Rect& tile, const uint8_t* rows);
    // The client's pixels of rect are no longer exact, clipped to the planes.
    void markUnknown(const Rect& rect);
};

class GrayEncoder final : public Encoder {
public:
    // Tiles of larger rectangles are this many pixels square.
    static constexpr int32_t KTileSide = 256;
    // Rectangles of at most this many pixels stay one tile.
    static constexpr int64_t KMaxWholeArea = 65536;

    // One tile's work within a tile set. Slots are reused from set to set so
    // their buffers keep their capacity; every field is reset per set.
    struct Slot {
        Rect tile;                       // the tile, frame coordinates
        std::vector<uint8_t> pixels;     // the tile's grey bytes, row length its width
        std::vector<uint8_t> reference;  // the client's bytes of the tile when all known
        bool hasReference = false;
        GrayMode mode = GrayMode::Jpeg;  // Jpeg until the job has run
        bool lossless = false;           // a lossless mode ran: the client now holds pixels exactly
    };

    // The encoder's working state.
    struct Bench {
        GrayMirror mirror;
        EncodePool pool;
        std::vector<Slot> slots;  // the first tileCount are the current set's
        size_t tileCount = 0;
        std::vector<EncodePool::Job> jobs;          // handed to the pool
        std::vector<std::vector<uint8_t>> outputs;  // filled by the pool
        const Image* image = nullptr;               // the frame of the running set
        int32_t rectQuality = 75;                   // JPEG quality of whole rectangles, fixed at creation
    };

    // setup.quality becomes the whole-rectangle JPEG quality (clamped to
    // 1..100 at use); later quality changes of the store do not reach it.
    explicit GrayEncoder(const EncoderSetup& setup);
    ~GrayEncoder() override;

    // The encoding of the rectangle body that encodeRect writes: one grey JPEG.
    int getEncoding() const override;

    // Writes the rectangle as an unsigned 32-bit length (link byte order)
    // and that many bytes of one grey JPEG, and marks the rectangle unknown
    // in the mirror. False, with nothing written and the mirror unchanged,
    // for a missing image, a rectangle outside it or a failed compression.
    bool encodeRect(const Rect& rect, const Image* image, std::string* error) override;

    // Rectangles of more than 65,536 pixels become 256 x 256 tiles from
    // their own top-left corner, row by row, cut at their edges; smaller
    // ones stay whole.
    void splitRect(const Rect& rect, std::vector<Rect>& pieces) const override;

    bool canEncodeTileSet() const override { return true; }

    // Every mirror pixel becomes unknown; the grey plane is kept.
    void forgetClientState() override;

    // Repeats a copy the client performs, in both planes. Does nothing
    // unless the size is positive, all coordinates are 0 or more and both
    // blocks lie inside the mirror.
    void applyMove(int32_t srcX, int32_t srcY, int32_t dstX, int32_t dstY, int32_t width,
                   int32_t height) override;

    // CRC-32 of the block's grey rows as the client holds them (0 replaced by
    // 1), or 0 when any pixel of it is not known exactly or it leaves the
    // mirror. A block inside the mirror with no pixels yields 1.
    uint32_t heldDigest(int32_t x, int32_t y, int32_t width, int32_t height) const override;

    // Writes the mirror as two grey stage images: `stage` (grey where known,
    // 0 elsewhere) and `stage`-known (255 where known).
    void snapshotClientModel(const char* stage, uint32_t frame) const override;

    // One payload per tile, in tile order: encoding 25 + the tile's kind and
    // its bytes. The mirror resets to all-unknown when the frame size
    // changed, then follows every coded tile. False, with no payloads, for a
    // missing image, a tile outside the frame or a failed tile job (the
    // mirror then keeps its state from before the jobs).
    bool encodeTileSet(const std::vector<Rect>& tiles, const Image* image, std::vector<TilePayload>& payloads,
                       std::string* error) override;

    bool usesNativeFormat() const override { return true; }

    // The encoder's model of the client's picture (read-only).
    const GrayMirror& clientModel() const { return mBench->mirror; }
    int32_t rectQuality() const { return mBench->rectQuality; }

private:
    // The pool job of slot `index`: codes the tile with the thread's coder.
    bool runTileJob(size_t index, std::vector<uint8_t>& payload);

    std::unique_ptr<Bench> mBench;
    std::function<void()> mIdle;  // the pool's idle callback: runs waitCallback when set
};

}  // namespace Tavro
