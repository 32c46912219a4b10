#pragma once
// The base of every update encoding. An encoder writes the body of one
// rectangle (the bytes after the rectangle header, which the session writes)
// to the session's output buffer, converting the captured frame into the
// client's pixel format on the way.
//
// Threads: an encoder, its store and the shared conversion state are used by
// the owning session's thread only; encoders take no locks. The per-thread
// scratch buffers belong to whichever thread calls scratch().

#include "engine/frame/Color.h"
#include "engine/frame/Format.h"
#include "engine/frame/Image.h"
#include "engine/frame/Rect.h"
#include "engine/frame/Region.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Tavro {

class IBuffer;
class TaskPool;

// The conversion state an encoder store shares between all its encoders, so
// that switching encodings does not rebuild conversion tables. Owned by the
// store; encoders point to it.
struct SharedConversion {
    Color converter;                     // converts into target
    Format target;                       // the client's pixel format
    Format lastSource = KCaptureFormat;  // source format converter was last set up with
    bool formatsDirty = true;            // converter must be set up again
    int32_t uses = 0;                    // conversions since converter was last reset
};

// What the store hands to each encoder it creates.
struct EncoderSetup {
    IBuffer* out = nullptr;              // the session's output buffer; not owned
    Format clientFormat;                 // the client's pixel format
    SharedConversion* shared = nullptr;  // null: the encoder converts with its own converter
    int32_t quality = 75;                // JPEG quality (1..100 for the JPEG encoders), grey tile quality
    TaskPool* pool = nullptr;            // threads for parallel work; null: the process's shared pool
};

class Encoder {
public:
    // The bytes of one tile of a tile set, framed by the session with its own
    // rectangle header.
    struct TilePayload {
        int32_t encoding = 0;        // encoding number of these bytes
        std::vector<uint8_t> bytes;  // the tile's body
    };

    // Named scratch buffers of the calling thread (see scratch()).
    enum class Scratch { Pixels = 0, Packed, Compressed, Work, Count };

    explicit Encoder(const EncoderSetup& setup);
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;
    virtual ~Encoder();

    // The encoding number written in the rectangle header.
    virtual int getEncoding() const = 0;

    // Writes the body of rect, taken from image (the captured frame, rect in
    // its coordinates), to out. On false *error (when not null) says why, and
    // the session ends rather than desync the stream.
    virtual bool encodeRect(const Rect& rect, const Image* image, std::string* error) = 0;

    // Appends the pieces of rect that encodeRect takes one at a time, in
    // sending order. Default: rect unchanged.
    virtual void splitRect(const Rect& rect, std::vector<Rect>& pieces) const;

    // True when the session sends whole tile sets through encodeTileSet.
    // Default: false.
    virtual bool canEncodeTileSet() const;

    // True when the encoder takes only one rectangle covering the whole
    // frame. Default: false.
    virtual bool wholeFrameOnly() const;

    // Forgets what the encoder knows of the client's picture (the stream
    // resumed, the client may hold anything). Default: nothing.
    virtual void forgetClientState();

    // Repeats on the encoder's model a copy that the client performs on its
    // picture: the block at (srcX, srcY) to (dstX, dstY), width x height
    // pixels. Default: nothing.
    virtual void applyMove(int32_t srcX, int32_t srcY, int32_t dstX, int32_t dstY, int32_t width,
                           int32_t height);

    // Digest of the block as the client holds it; 0 when not known (default).
    virtual uint32_t heldDigest(int32_t x, int32_t y, int32_t width, int32_t height) const;

    // Where the encoder's model of the client picture differs from image.
    // Default: an empty region.
    virtual Region auditClientDifference(const Image& image) const;

    // Writes the model of the client picture as stage files under the given
    // stage name and update number. Default: nothing.
    virtual void snapshotClientModel(const char* stage, uint32_t frame) const;

    // Encodes the tiles of image (captured frame coordinates) into payloads,
    // one entry per tile the session frames. Default: false, writes nothing.
    virtual bool encodeTileSet(const std::vector<Rect>& tiles, const Image* image,
                               std::vector<TilePayload>& payloads, std::string* error);

    // True when encodeRect and encodeTileSet are handed the captured frame in
    // its own format and do not use getConvertedImage. Default: false.
    virtual bool usesNativeFormat() const;

    // Sets the compression quality of an existing encoder (1..100 for the JPEG
    // encoders, which also pass it to their compressor). The store calls it
    // on the JPEG encoder when the session changes the JPEG quality.
    // Default: nothing.
    virtual void setQuality(int32_t quality);

    // The pieces that encodeRect is about to be asked for, in this order, all
    // from image: an encoder may encode some of them ahead, at once on its
    // task pool, and write each when asked. Asking for anything else (or
    // another image) forgets what was prepared. The list and image stay alive
    // until the last of the pieces is written. Default: nothing.
    virtual void prepareRects(const std::vector<Rect>& pieces, const Image* image);

    // The frame in the client's pixel format, valid inside rect: either image
    // itself when no conversion is needed, or an image of the same size whose
    // pixels inside rect are converted (those outside are left from earlier
    // calls). Read rect at the same coordinates as in image; an empty rect
    // converts nothing. Returns null, with *error set, when image has no
    // pixels, a non-empty rect does not lie inside image, or the converter
    // refuses the pair of formats (a hostile client format); nothing is then
    // converted and the caller writes nothing.
    const Image* getConvertedImage(const Rect& rect, const Image* image, std::string* error);

    // The area of the captured frame that the session converts as one for
    // the update being encoded: every piece inside it converts with the
    // kernels that the whole area takes (see Color::convert), so its pixels
    // are those of one conversion of the area. Empty (the default): each
    // rectangle converts with its own. Set by the session before the
    // update's first piece.
    void setConversionArea(const Rect& area) { mConversionArea = area; }

    // A scratch byte buffer of the calling thread, shared by every encoder
    // that runs on it and kept, with its capacity, for the thread's life.
    // Contents carry no meaning between calls: an encoder fills what it uses
    // within one encodeRect/encodeTileSet and never holds the reference
    // across a call into other code (the wait callback included).
    static std::vector<uint8_t>& scratch(Scratch slot);

    IBuffer* out = nullptr;              // where rectangle bodies go; not owned
    SharedConversion* shared = nullptr;  // the store's conversion state, or null
    // Set by the session: handles client messages while the encoder waits for
    // its encode pool. Empty at creation; an empty callback is never called.
    std::function<void()> waitCallback;
    Color converter;                           // own converter, used when shared is null
    bool converterReady = false;               // converter holds the two formats below
    Format clientFormat;                       // the client's pixel format; the session updates it
    Format lastClientFormat = KCaptureFormat;  // client format converter was set up with
    Format lastSourceFormat = KCaptureFormat;  // source format converter was set up with

protected:
    // The threads this encoder may spread one rectangle's work over.
    TaskPool* taskPool() const;

    // Puts text in *error when error is not null, and returns false, so that
    // a failing encoder method ends with `return fail(error, "Class::method: why")`.
    static bool fail(std::string* error, std::string text);

    // "(left,top)-(right,bottom)" for error texts: edges rather than a size,
    // as a hostile rectangle's width may not fit 32 bits.
    static std::string describe(const Rect& rect);

    // The whole bytes of one pixel of format (1 to 4), or 0 when its pixel
    // size is not whole bytes in that range.
    static int pixelBytes(const Format& format);

    // The checks every row-reading encoder needs: the output buffer is set,
    // getConvertedImage succeeds, the converted pixel size is 1 to 4 whole
    // bytes (its count goes to *bytesPerPixel when not null), rect lies inside
    // the converted image and its buffer holds the whole image. Returns null,
    // with *error prefixed by operation (the calling encoder's own
    // "Class::method"), when any fails; the caller then writes nothing.
    const Image* convertedPixels(const Rect& rect, const Image* image, const char* operation,
                                 int* bytesPerPixel, std::string* error);

    // Whether a non-empty piece of image can be read as it is: the image is
    // already in the client's format (no conversion here), its pixels 1 to 4
    // bytes (the count goes to *bytesPerPixel). Pieces coded ahead on other
    // threads need this: the converter keeps one image, which the next
    // conversion may rebuild.
    bool readsUnconverted(const Rect& piece, const Image* image, int* bytesPerPixel);

    // For encoders that convert a rectangle a band of rows at a time into
    // their own bounded buffer instead of the whole-frame image of
    // getConvertedImage: the same checks as convertedPixels, and the
    // converter set up from image's format into the client's (its path is
    // Same when image needs no conversion). The pixel size of the client's
    // format goes to *bytesPerPixel. Returns null, with *error set as
    // convertedPixels sets it, when a check fails; nothing is converted.
    Color* bandConverter(const Rect& rect, const Image* image, const char* operation, int* bytesPerPixel,
                         std::string* error);

    // One piece converted into the client's format by an encoder that keeps
    // no converted frame: bytes grows to the largest piece and is kept.
    struct PieceBand {
        std::vector<uint8_t> bytes;
        Image view;  // borrows bytes: the piece's pixels, (0, 0) its top-left
    };

    // Whether converter converts piece by piece: it converts at all, and not
    // into ordered-dithered 8-bit pixels (their pattern is phased by frame
    // position; those keep the whole-frame image of getConvertedImage).
    static bool convertsByPiece(const Color& converter);

    // The kernels for a piece of image: those of the conversion area when it
    // holds the piece, else the piece's own.
    Color::Rows rowsFor(const Rect& piece, const Image& image) const;

    // Converts rect (inside image) with converter into band.view, rect's
    // width x height in converter's destination format. Reads converter
    // only, so pool threads may convert at once with one converter while
    // its owner waits for them.
    static void convertPiece(const Color& converter, Color::Rows rows, const Rect& rect, const Image& image,
                             PieceBand& band);

    // What usesNativeFormat answers for the encoders that convert a piece at
    // a time: true unless the client takes ordered-dithered 8-bit pixels.
    bool convertsPiecesItself() const;

    // The calling thread's band, for pieces converted on pool threads.
    static PieceBand& threadBand();

    // For pieces coded ahead on pool threads (see PieceAhead), on the
    // owner's thread: whether piece of image can be, its client pixel size
    // going to *bytesPerPixel and to *converter the converter that converts
    // it on the coding thread (null: image is read as it is).
    bool readyAhead(const Rect& piece, const Image* image, const char* operation, int* bytesPerPixel,
                    const Color** converter);

    // On the coding thread: piece's pixels in the client's format, from image
    // or converted with converter into the thread's band; *at is piece's
    // place in them.
    const Image* aheadPixels(const Color* converter, const Rect& piece, const Image& image, Rect* at) const;

    // The pixels of rect in the client's format for an encoder that converts
    // a piece at a time: image itself when it needs no conversion, band's
    // view when converted by piece, else the whole-frame image. *at is
    // rect's place in the returned image. The checks and errors are those of
    // convertedPixels; on null nothing is converted.
    const Image* piecePixels(const Rect& rect, const Image* image, const char* operation, PieceBand& band,
                             Rect* at, int* bytesPerPixel, std::string* error);

private:
    TaskPool* mPool = nullptr;  // null: the process's shared pool
    Rect mConversionArea;       // see setConversionArea
    // The source checks of getConvertedImage: pixels present, the buffer
    // holds the whole size, a non-empty rect lies inside.
    static bool checkSource(const Rect& rect, const Image* image, std::string* error);
    // The shared or own converter set up for image's format into the
    // client's format; null, with *error set, when it refuses the pair.
    Color* readyConverter(const Image* image, std::string* error);
    const Image* convertShared(const Rect& rect, const Image* image, std::string* error);
    const Image* convertOwn(const Rect& rect, const Image* image, std::string* error);
};

}  // namespace Tavro
