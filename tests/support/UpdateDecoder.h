#pragma once
// The client's reading of what a session writes, shared by every test that
// follows a session's output: FramebufferUpdates with rectangles of every
// encoding the engine sends (raw, CopyRect, CoRRE, Hextile, Zlib, ZlibHex,
// ZRLE, JPEG, named tiles, grey tiles, video; desktop size, cursor shapes,
// pointer positions, update marks) and the other server messages (cut text,
// extension envelopes and, in the tablet's mode, lane offers and panel
// levels).
//
// Standard mode: integers big-endian, and a JPEG body ends at its end
// marker; grey tile and video bodies carry no length there, so the stream
// cannot be followed past one (lost()). The tablet's own mode: integers
// little-endian, and JPEG, grey tile and video bodies carry a u32 length.
//
// With a screen (setScreen) the decoder is the client: every body is decoded
// by the reference decoders of tests/support and painted into the client's
// picture, and a pixel rectangle off the screen fails. Without one, JPEG,
// grey tile and video bodies are only delimited. Either way the zlib-based
// encodings are inflated, each through its own streams for the decoder's
// life, as a client keeps them for its connection.
//
// Thread: one test thread.

#include "engine/frame/Format.h"
#include "engine/frame/Rect.h"
#include "tests/support/ClientPicture.h"
#include "tests/support/GrayTileDecoder.h"
#include "tests/support/UpdateMarkDecoder.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Tavro {

class HextileDecoder;
class ZlibDecoder;
class ZrleDecoder;

// Where the decoder reads: a server's output, in order.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Exactly n bytes; false when they do not come (end of a record, a
    // time-out, a closed connection).
    virtual bool read(uint8_t* data, size_t n) = 0;
    // Copies up to n bytes that have arrived without consuming them, waiting
    // for the first; 0 when none came or the source cannot look ahead (the
    // decoder then reads byte by byte).
    virtual size_t peek(uint8_t* data, size_t n) {
        (void)data;
        (void)n;
        return 0;
    }
    // The unread bytes at once, for a source that already holds every byte
    // of the messages being read (a record); false for a live connection.
    virtual bool held(const uint8_t** data, size_t* size) {
        (void)data;
        (void)size;
        return false;
    }
};

// A record of the bytes a server wrote (a memory link's sent()), read from a
// position on. The record may grow between reads; it must outlive the source.
class RecordSource final : public ByteSource {
public:
    explicit RecordSource(const std::vector<uint8_t>& bytes, size_t from = 0) : mBytes(bytes), mPos(from) {}
    bool read(uint8_t* data, size_t n) override;
    size_t peek(uint8_t* data, size_t n) override;
    bool held(const uint8_t** data, size_t* size) override;
    size_t position() const { return mPos; }
    bool atEnd() const { return mPos >= mBytes.size(); }

private:
    const std::vector<uint8_t>& mBytes;
    size_t mPos;
};

// One rectangle as it came.
struct DecodedRect {
    int32_t x = 0, y = 0, w = 0, h = 0;
    int32_t encoding = 0;
    uint64_t tileId = 0;        // named tiles (22, 23)
    std::vector<uint8_t> body;  // every byte after the header (named tiles: after the id), as sent
};

// A cursor shape: -239 carries pixels in the client's format and a 1-bit
// mask, -314 premultiplied 32-bit pixels and no mask.
struct CursorShape {
    int32_t encoding = 0;
    int hotX = 0, hotY = 0, w = 0, h = 0;
    std::vector<uint8_t> pixels;
    std::vector<uint8_t> mask;
};

struct DecodedUpdate {
    std::vector<DecodedRect> rects;
    int pixelRects = 0;  // rectangles that change pixels: CopyRect and the pixel encodings
    bool resized = false;
    bool hasMark = false;
    UpdateMarkRecord mark;
    bool hasCursor = false;
    CursorShape cursor;  // the update's cursor shape, when it has one
    bool hasPointer = false;
    int pointerX = 0, pointerY = 0;
    int32_t pointerEncoding = 0;  // -232 or -351

    // The first rectangle of the encoding; nullptr when there is none.
    const DecodedRect* find(int32_t encoding) const;
    int count(int32_t encoding) const;
    // Pixels covered by the rectangles of the encoding.
    int64_t area(int32_t encoding) const;
    // The rectangles that carry pixels of their own (CopyRect does not).
    std::vector<Rect> pixelAreas() const;
};

// One extension envelope as received (server type 250) or sent (246).
struct ServerEnvelope {
    uint8_t version = 1;
    uint8_t kind = 0;
    uint16_t flags = 0;
    std::vector<uint8_t> payload;
    // Little-endian fields of the payload; 0 past its end.
    uint8_t u8(size_t at) const { return at < payload.size() ? payload[at] : 0; }
    uint16_t u16(size_t at) const { return uint16_t(field(at, 2)); }
    uint32_t u32(size_t at) const { return uint32_t(field(at, 4)); }
    uint64_t u64(size_t at) const { return field(at, 8); }
    int16_t s16(size_t at) const { return int16_t(u16(at)); }

private:
    uint64_t field(size_t at, int width) const {
        uint64_t v = 0;
        for (int i = 0; i < width; ++i)
            v |= uint64_t(u8(at + size_t(i))) << (8 * i);
        return v;
    }
};

struct LaneOffer {
    uint8_t count = 0;  // TCP lanes, or 0x81 for one datagram lane
    uint16_t port = 0;
    uint64_t token = 0;
};

struct ServerMessage {
    uint8_t type = 0;  // 0 update, 3 cut text, 250 envelope, 251 lane offer, 252/253 levels
    DecodedUpdate update;
    ServerEnvelope envelope;
    std::string cutText;
    uint8_t level = 0;
    LaneOffer laneOffer;
};

class UpdateDecoder {
public:
    // tablet: the tablet's own mode. format: the client's pixel format.
    explicit UpdateDecoder(bool tablet = false, const Format& format = KCaptureFormat);
    ~UpdateDecoder();
    UpdateDecoder(const UpdateDecoder&) = delete;
    UpdateDecoder& operator=(const UpdateDecoder&) = delete;

    void setTablet(bool tablet) { mTablet = tablet; }
    // The client's pixel format from now on (ServerInit, SetPixelFormat). A
    // new pixel size clears the picture.
    void setFormat(const Format& format);
    // Starts the client's picture: width x height of zero bytes, painted
    // from now on. False (and no picture) past 16384 pixels a side.
    bool setScreen(int32_t width, int32_t height);

    // Reads one whole server message. False with *why at the first thing a
    // client could not follow; the source is then left part-way through it.
    bool readMessage(ByteSource& source, ServerMessage* message, std::string* why);
    // Reads one message, which must be a FramebufferUpdate.
    bool readUpdate(ByteSource& source, DecodedUpdate* update, std::string* why);
    // Reads messages to the end of the record, every one an update.
    bool readUpdates(RecordSource& source, std::vector<DecodedUpdate>& updates, std::string* why);
    // The same for the bytes of a record from position from on.
    bool readUpdates(const std::vector<uint8_t>& record, size_t from, std::vector<DecodedUpdate>& updates,
                     std::string* why) {
        RecordSource source(record, from);
        return readUpdates(source, updates, why);
    }
    // A body that carries no length outside the tablet's mode went by: the
    // rest of the stream cannot be followed.
    bool lost() const { return mLost; }

    // The client's picture in its pixel format, and one pixel as 0x00RRGGBB
    // (a grey format shows its grey in all three).
    const ClientPicture& picture() const { return mPicture; }
    uint32_t rgbAt(int32_t x, int32_t y) const;
    // The grey model of the grey tile encodings, beside the picture.
    const GrayTileDecoder& grey() const { return mGrey; }
    // The last cursor shape received.
    const CursorShape& cursor() const { return mCursor; }
    // Named tiles held, by id.
    size_t heldTiles() const { return mTiles.size(); }

private:
    struct HeldTile {
        int32_t w = 0, h = 0;
        std::vector<uint32_t> rgb;  // 0x00RRGGBB rows; empty without a screen
    };

    bool readUpdateBody(ByteSource& in, DecodedUpdate* update, std::string* why);
    bool readRect(ByteSource& in, DecodedUpdate& update, std::string* why);
    bool readPixels(ByteSource& in, DecodedRect& r, std::string* why);
    bool readJpeg(ByteSource& in, DecodedRect& r, std::vector<uint32_t>* rgb, std::string* why);
    bool readLengthPrefixed(ByteSource& in, std::vector<uint8_t>& body, size_t* payloadAt, std::string* why);
    bool readHextile(ByteSource& in, DecodedRect& r, std::string* why);
    bool readZrle(ByteSource& in, DecodedRect& r, std::string* why);
    bool readCursor(ByteSource& in, DecodedRect& r, std::string* why);
    bool take(ByteSource& in, std::vector<uint8_t>& out, size_t n, const std::string& what, std::string* why);
    uint64_t integer(const uint8_t* p, int width) const;
    // The picture the rectangle's pixels go to: the screen, or a scratch
    // picture of the rectangle alone; *at is where in it.
    ClientPicture& target(const DecodedRect& r, Rect* at);
    void paintRgb(const Rect& at, const std::vector<uint32_t>& rgb);
    void paintGrey(const Rect& at);
    bool resize(int32_t width, int32_t height, std::string* why);

    bool mTablet;
    Format mFormat;
    bool mPainting = false;
    bool mLost = false;
    ClientPicture mPicture;
    ClientPicture mScratch;
    GrayTileDecoder mGrey;
    std::map<uint64_t, HeldTile> mTiles;
    CursorShape mCursor;
    std::unique_ptr<HextileDecoder> mHextile;
    std::unique_ptr<HextileDecoder> mZlibHex;
    std::unique_ptr<ZlibDecoder> mZlib;
    std::unique_ptr<ZrleDecoder> mZrle;
};

// The 16-byte PIXEL_FORMAT record as the wire lays it out (the maxima most
// significant byte first, in either mode).
Format formatFromWire(const uint8_t* record);

}  // namespace Tavro
