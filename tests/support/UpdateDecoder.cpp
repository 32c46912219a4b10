// Reads server messages as a client does; see UpdateDecoder.h.
#include "tests/support/UpdateDecoder.h"

#include "engine/frame/Image.h"
#include "tests/frame/JpegTestDecoder.h"
#include "tests/support/CorreDecoder.h"
#include "tests/support/HextileDecoder.h"
#include "tests/support/JpegEndFinder.h"
#include "tests/support/ZrleDecoder.h"

#include <algorithm>
#include <cstring>

namespace Tavro {
namespace {

constexpr size_t KMaxBody = 64u << 20;    // longest rectangle body a client accepts
constexpr size_t KMaxCutText = 8u << 20;  // longest ServerCutText
constexpr size_t KMaxEnvelope = 65536;    // longest envelope payload
constexpr int32_t KMaxSide = 16384;       // largest screen side the client models
constexpr size_t KPeekBytes = 4096;       // look-ahead while finding a JPEG's end

// The numbers a client knows, kept apart from the engine's own list on
// purpose: this reading checks the engine's writing.
enum MessageType : uint8_t {
    KUpdateMessage = 0,
    KCutTextMessage = 3,
    KEnvelopeMessage = 250,
    KLaneOfferMessage = 251,
    KBacklightMessage = 252,
    KWarmthMessage = 253,
};
enum Encoding : int32_t {
    KRaw = 0,
    KCopyRect = 1,
    KCorre = 4,
    KHextile = 5,
    KZlib = 6,
    KZlibHex = 8,
    KZrle = 16,
    KJpeg = 21,
    KNewTile = 22,
    KHeldTile = 23,
    KGreyUniform = 25,
    KGreyZstd = 26,
    KGreyZstdDelta = 27,
    KGreyJpeg = 28,
    KVideo = 30,
    KDesktopConfiguration = -222,
    KDesktopSize = -223,
    KPointerPosition = -232,
    KRichCursor = -239,
    KAlphaCursor = -314,
    KUpdateMark = -350,
    KClientPointerPosition = -351,
};

// Returns false so that callers can report and leave in one statement. A null why is allowed and
// drops the text.
bool fail(std::string* why, const std::string& text) {
    if (why) *why = text;
    return false;
}

bool isPseudo(int32_t encoding) {
    return encoding < 0;
}
// CopyRect is left out because it names pixels already on the screen and brings none of its own.
bool carriesPixels(int32_t encoding) {
    return !isPseudo(encoding) && encoding != KCopyRect;
}

uint8_t scale8(uint32_t value, uint32_t max) {
    if (max == 0) return 0;
    // Adding max / 2 rounds to nearest: 16 of 31 becomes 4095 / 31 = 132.
    return uint8_t((std::min(value, max) * 255u + max / 2) / max);
}

// One channel of a pixel value; a channel of maximum 0, or shifted past any
// pixel, holds nothing.
struct Channel {
    uint16_t max;
    uint8_t shift;
    // Shifting a 32-bit value by 32 or more is undefined in C++, so such a channel counts as
    // absent.
    bool used() const { return max != 0 && shift < 32; }
};

// Stores an 8-bit-a-channel colour as one pixel of the format.
void packRgb(const Format& f, uint32_t rgb, uint8_t* out) {
    const int bpp = f.bitsPerPixel / 8;
    const Channel channels[] = {{f.redMax, f.redShift}, {f.greenMax, f.greenShift}, {f.blueMax, f.blueShift}};
    const uint32_t values[] = {rgb >> 16 & 0xFF, rgb >> 8 & 0xFF, rgb & 0xFF};
    uint64_t v = 0;
    for (int i = 0; i < 3; ++i) {
        if (!channels[i].used()) continue;
        // The reverse of scale8, also rounded: 128 in a channel of maximum 31 gives (3968 + 127) /
        // 255 = 16. The sum is 64 bits wide because a 16-bit channel shifted by 31 does not fit in
        // 32.
        v |= uint64_t((values[i] * channels[i].max + 127) / 255) << channels[i].shift;
    }
    for (int k = 0; k < bpp; ++k)
        out[k] = uint8_t(v >> (f.bigEndian ? 8 * (bpp - 1 - k) : 8 * k));
}

uint32_t unpackRgb(const Format& f, const uint8_t* p) {
    // At most 4 bytes are gathered, as v holds no more.
    const int bpp = std::min(4, f.bitsPerPixel / 8);
    uint32_t v = 0;
    for (int k = 0; k < bpp; ++k)
        v |= uint32_t(p[k]) << (f.bigEndian ? 8 * (bpp - 1 - k) : 8 * k);
    auto channel = [&](Channel c) -> uint32_t { return c.used() ? scale8(v >> c.shift & c.max, c.max) : 0; };
    const uint32_t r = channel({f.redMax, f.redShift});
    // A grey format has its level in the red channel, which is repeated in all three.
    if (f.isGray()) return r << 16 | r << 8 | r;
    return r << 16 | channel({f.greenMax, f.greenShift}) << 8 | channel({f.blueMax, f.blueShift});
}

std::string describe(const DecodedRect& r) {
    return "encoding " + std::to_string(r.encoding) + " " + std::to_string(r.w) + "x" + std::to_string(r.h) +
           " at " + std::to_string(r.x) + "," + std::to_string(r.y);
}

}  // namespace

// ---- RecordSource --------------------------------------------------------------

bool RecordSource::read(uint8_t* data, size_t n) {
    // Compares with the bytes left instead of adding n to mPos, which could wrap for a huge n. A
    // failed read consumes nothing.
    if (mPos > mBytes.size() || n > mBytes.size() - mPos) return false;
    if (n > 0) std::memcpy(data, mBytes.data() + mPos, n);
    mPos += n;
    return true;
}

// Copies up to n bytes without moving mPos, so a later read returns the same bytes. May give fewer
// than asked, and 0 at the end.
size_t RecordSource::peek(uint8_t* data, size_t n) {
    if (mPos >= mBytes.size()) return 0;
    n = std::min(n, mBytes.size() - mPos);
    std::memcpy(data, mBytes.data() + mPos, n);
    return n;
}

// Lends the rest of the record without consuming it. The pointer goes into mBytes and holds as
// long as those bytes are not changed; the caller must still read what it used. At the very end it
// succeeds with a size of 0.
bool RecordSource::held(const uint8_t** data, size_t* size) {
    if (mPos > mBytes.size()) return false;
    *data = mBytes.data() + mPos;
    *size = mBytes.size() - mPos;
    return true;
}

// ---- DecodedUpdate -------------------------------------------------------------

const DecodedRect* DecodedUpdate::find(int32_t encoding) const {
    // Gives the first match in wire order. The pointer goes into rects and does not survive a
    // change to that vector.
    for (const DecodedRect& r : rects)
        if (r.encoding == encoding) return &r;
    return nullptr;
}

int DecodedUpdate::count(int32_t encoding) const {
    return int(std::count_if(rects.begin(), rects.end(),
                             [&](const DecodedRect& r) { return r.encoding == encoding; }));
}

// Summed in 64 bits, since a single 65535x65535 header is already past 32-bit signed range.
// Overlapping rectangles count in full each time.
int64_t DecodedUpdate::area(int32_t encoding) const {
    int64_t total = 0;
    for (const DecodedRect& r : rects)
        if (r.encoding == encoding) total += int64_t(r.w) * r.h;
    return total;
}

std::vector<Rect> DecodedUpdate::pixelAreas() const {
    std::vector<Rect> areas;
    for (const DecodedRect& r : rects)
        if (carriesPixels(r.encoding)) areas.push_back(Rect::fromXYWH(r.x, r.y, r.w, r.h));
    return areas;
}

// ---- UpdateDecoder -------------------------------------------------------------

UpdateDecoder::UpdateDecoder(bool tablet, const Format& format)
    : mTablet(tablet),
      mFormat(format),
      mHextile(std::make_unique<HextileDecoder>(false)),
      mZlibHex(std::make_unique<HextileDecoder>(true)),
      mZlib(std::make_unique<ZlibDecoder>()),
      mZrle(std::make_unique<ZrleDecoder>(format)) {}

UpdateDecoder::~UpdateDecoder() = default;

// The picture is stored in the client's own pixel format, so a new pixel size, such as 16 to 32
// bits, needs a fresh buffer of the same width and height. A format of equal pixel size leaves the
// stored bytes alone.
void UpdateDecoder::setFormat(const Format& format) {
    mFormat = format;
    mZrle->setFormat(format);
    const int bpp = std::max(1, format.bitsPerPixel / 8);
    if (mPainting && bpp != mPicture.bytesPerPixel) mPicture.reset(mPicture.width, mPicture.height, bpp);
}

// Turns painting on. While painting is off, bodies are still read but no picture is kept. A size
// out of range turns it off again and leaves the old picture as it was; a width or height of 0 is
// accepted.
bool UpdateDecoder::setScreen(int32_t width, int32_t height) {
    if (width < 0 || height < 0 || width > KMaxSide || height > KMaxSide) {
        mPainting = false;
        return false;
    }
    mPicture.reset(width, height, std::max(1, mFormat.bitsPerPixel / 8));
    // The grey model follows the picture's size, because grey tiles are applied and painted at the
    // same coordinates.
    mGrey.resize(width, height);
    mPainting = true;
    return true;
}

uint32_t UpdateDecoder::rgbAt(int32_t x, int32_t y) const {
    return unpackRgb(mFormat, mPicture.at(x, y));
}

// Reads width bytes in the stream's order: 01 02 is 0x0201 = 513 in the tablet's mode and 0x0102 =
// 258 in the standard one. A width above 8 would shift past the 64-bit result.
uint64_t UpdateDecoder::integer(const uint8_t* p, int width) const {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i)
        v |= uint64_t(p[i]) << (mTablet ? 8 * i : 8 * (width - 1 - i));
    return v;
}

// Appends n bytes to out, so a body can be gathered in several steps. The limit is tested before
// the buffer grows, as n often comes straight from the wire. When the read fails, out keeps its
// enlarged size and must not be used as a body.
bool UpdateDecoder::take(ByteSource& in, std::vector<uint8_t>& out, size_t n, const std::string& what,
                         std::string* why) {
    if (n > KMaxBody) return fail(why, what + " of " + std::to_string(n) + " bytes is past any body");
    const size_t at = out.size();
    out.resize(at + n);
    if (n > 0 && !in.read(out.data() + at, n)) return fail(why, what + " ends early");
    return true;
}

// Reads the type byte and then the body that type implies. A failure leaves the source somewhere
// inside the message, so reading cannot simply go on with the next one.
bool UpdateDecoder::readMessage(ByteSource& in, ServerMessage* message, std::string* why) {
    *message = ServerMessage{};
    uint8_t type = 0;
    if (!in.read(&type, 1)) return fail(why, "no server message");
    message->type = type;
    std::vector<uint8_t> bytes;
    switch (type) {
        case KUpdateMessage:
            return readUpdateBody(in, &message->update, why);
        case KCutTextMessage: {
            if (!take(in, bytes, 7, "cut text header", why)) return false;
            // The header is 3 padding bytes and a 4-byte length, hence the offset of 3.
            const size_t length = size_t(integer(bytes.data() + 3, 4));
            if (length > KMaxCutText) return fail(why, "cut text of " + std::to_string(length) + " bytes");
            // take() appends, so without this the 7 header bytes would stand in front of the text.
            bytes.clear();
            if (!take(in, bytes, length, "cut text", why)) return false;
            message->cutText.assign(bytes.begin(), bytes.end());
            return true;
        }
        case KEnvelopeMessage: {
            // An envelope (version, kind, little-endian flags and length,
            // payload); in standard mode too, to a client that listed the
            // extensions.
            if (!take(in, bytes, 8, "envelope header", why)) return false;
            ServerEnvelope& e = message->envelope;
            e.version = bytes[0];
            e.kind = bytes[1];
            e.flags = uint16_t(bytes[2] | bytes[3] << 8);
            const uint32_t length = uint32_t(bytes[4]) | uint32_t(bytes[5]) << 8 | uint32_t(bytes[6]) << 16 |
                                    uint32_t(bytes[7]) << 24;
            if (e.version != 1 || length > KMaxEnvelope)
                return fail(why, "malformed envelope: version " + std::to_string(e.version) + ", " +
                                     std::to_string(length) + " bytes");
            return take(in, e.payload, length, "envelope payload", why);
        }
        case KLaneOfferMessage:
            // Outside the tablet's mode this type is not part of the protocol, and the break leads
            // to the unexpected-type failure below.
            if (!mTablet) break;
            // 11 bytes: a count, a 2-byte port and an 8-byte token. Port and token are put
            // together low byte first by hand.
            if (!take(in, bytes, 11, "lane offer", why)) return false;
            message->laneOffer.count = bytes[0];
            message->laneOffer.port = uint16_t(bytes[1] | bytes[2] << 8);
            for (int i = 0; i < 8; ++i)
                message->laneOffer.token |= uint64_t(bytes[3 + size_t(i)]) << (8 * i);
            return true;
        case KBacklightMessage:
        case KWarmthMessage:
            if (!mTablet) break;
            return in.read(&message->level, 1) || fail(why, "panel level ends early");
        default:
            break;
    }
    return fail(why, "unexpected server message type " + std::to_string(type));
}

// For streams that should hold nothing but updates: any other type byte is a failure, where
// readMessage would go on to read that message.
bool UpdateDecoder::readUpdate(ByteSource& in, DecodedUpdate* update, std::string* why) {
    uint8_t type = 0;
    if (!in.read(&type, 1)) return fail(why, "no FramebufferUpdate");
    if (type != KUpdateMessage)
        return fail(why, "message type " + std::to_string(type) + " is not a FramebufferUpdate");
    return readUpdateBody(in, update, why);
}

// Appends to updates until the record ends. On failure the updates decoded before it remain, and
// the message gets the byte at which the failing update began.
bool UpdateDecoder::readUpdates(RecordSource& in, std::vector<DecodedUpdate>& updates, std::string* why) {
    while (!in.atEnd()) {
        const size_t start = in.position();
        DecodedUpdate update;
        if (!readUpdate(in, &update, why)) {
            if (why) *why += " (message at byte " + std::to_string(start) + ")";
            return false;
        }
        updates.push_back(std::move(update));
    }
    return true;
}

bool UpdateDecoder::readUpdateBody(ByteSource& in, DecodedUpdate* update, std::string* why) {
    *update = DecodedUpdate{};
    uint8_t head[3];
    if (!in.read(head, 3)) return fail(why, "update header ends early");
    // The first header byte is padding; the count is in the next two.
    const int count = int(integer(head + 1, 2));
    update->rects.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        if (!readRect(in, *update, why)) {
            // Puts the place in front of the cause, counting from 0: the third of five rectangles
            // reads "rectangle 2 of 5".
            if (why) *why = "rectangle " + std::to_string(i) + " of " + std::to_string(count) + ": " + *why;
            return false;
        }
    }
    return true;
}

// Reads one header and its body, applies it to the picture and appends it to update.rects. A
// rectangle that fails is not appended, though counters and flags in the update may already
// include it.
bool UpdateDecoder::readRect(ByteSource& in, DecodedUpdate& update, std::string* why) {
    uint8_t head[12];
    if (!in.read(head, 12)) return fail(why, "header ends early");
    DecodedRect r;
    r.x = int32_t(integer(head, 2));
    r.y = int32_t(integer(head + 2, 2));
    r.w = int32_t(integer(head + 4, 2));
    r.h = int32_t(integer(head + 6, 2));
    // The word is unsigned on the wire and the cast brings back the sign: 0xFFFFFF21 is -223.
    r.encoding = int32_t(uint32_t(integer(head + 8, 4)));
    const size_t area = size_t(r.w) * size_t(r.h);
    const size_t bpp = size_t(std::max(1, mFormat.bitsPerPixel / 8));
    // The bounds test is for real encodings. Pseudo-encodings use the header for other things,
    // such as a new screen size or a cursor's hot spot, which need not lie on the present screen.
    if (!isPseudo(r.encoding)) {
        ++update.pixelRects;
        if (mPainting && !mPicture.holds(Rect::fromXYWH(r.x, r.y, r.w, r.h)))
            return fail(why, describe(r) + " lies outside the " + std::to_string(mPicture.width) + "x" +
                                 std::to_string(mPicture.height) + " screen");
    }
    switch (r.encoding) {
        case KDesktopConfiguration:
            if (!take(in, r.body, 12, "desktop configuration", why)) return false;
            update.resized = true;
            // The new size takes effect at once, so the rectangles that follow in the same update
            // are checked against it.
            if (!resize(r.w, r.h, why)) return false;
            break;
        case KDesktopSize:
            update.resized = true;
            if (!resize(r.w, r.h, why)) return false;
            break;
        case KPointerPosition:
        case KClientPointerPosition:
            update.hasPointer = true;
            update.pointerX = r.x;
            update.pointerY = r.y;
            update.pointerEncoding = r.encoding;
            break;
        case KRichCursor:
        case KAlphaCursor:
            if (!readCursor(in, r, why)) return false;
            update.hasCursor = true;
            // The update gets a copy of its own, while mCursor stays as the current shape for
            // later calls.
            update.cursor = mCursor;
            break;
        case KUpdateMark:
            if (!take(in, r.body, UpdateMarkRecord::KBodyBytes, "update mark", why)) return false;
            decodeMark(r.body.data(), r.body.size(), mTablet, &update.mark);
            update.hasMark = true;
            break;
        case KCopyRect: {
            if (!take(in, r.body, 4, "CopyRect", why)) return false;
            const int32_t sx = int32_t(integer(r.body.data(), 2)),
                          sy = int32_t(integer(r.body.data() + 2, 2));
            // Without a picture there is nothing to move. The 4 body bytes are already taken, so
            // the stream is still in step.
            if (!mPainting) break;
            // The destination passed the bounds test above; the source comes from the body and
            // needs its own.
            if (!mPicture.holds(Rect::fromXYWH(sx, sy, r.w, r.h)))
                return fail(why, "CopyRect from " + std::to_string(sx) + "," + std::to_string(sy) +
                                     " off the screen");
            mPicture.copy(sx, sy, Rect::fromXYWH(r.x, r.y, r.w, r.h));
            // The grey model moves along with the picture so that both keep the same content in
            // the same place.
            mGrey.applyMove(sx, sy, r.x, r.y, r.w, r.h);
            break;
        }
        case KRaw: {
            // Raw has no length field, so the size follows from the header and the format: 100x50
            // at 16 bits is 10000 bytes.
            if (!take(in, r.body, area * bpp, describe(r), why)) return false;
            Rect at;
            target(r, &at).putRows(at, r.body.data());
            break;
        }
        default:
            if (!readPixels(in, r, why)) return false;
            break;
    }
    update.rects.push_back(std::move(r));
    return true;
}

// Takes the body of one pixel encoding and decodes it. For most encodings the bytes are first
// gathered in r.body, so the caller can inspect them as they came.
bool UpdateDecoder::readPixels(ByteSource& in, DecodedRect& r, std::string* why) {
    const size_t bpp = size_t(std::max(1, mFormat.bitsPerPixel / 8));
    std::string error;
    switch (r.encoding) {
        case KCorre: {  // count, background, then pixel, x, y, w, h each
            if (!take(in, r.body, 4 + bpp, "CoRRE header", why)) return false;
            const uint64_t count = integer(r.body.data(), 4);
            // Bounds the count by the rectangle's area before it is multiplied into a byte size.
            // With 4-byte pixels, 3 subrectangles mean an 8-byte header and 24 more bytes.
            if (count > uint64_t(r.w) * uint64_t(r.h))
                return fail(why, "CoRRE: " + std::to_string(count) + " subrectangles in " + describe(r));
            if (!take(in, r.body, size_t(count) * (bpp + 4), "CoRRE subrectangles", why)) return false;
            Rect at;
            ClientPicture& picture = target(r, &at);
            // Starts at 0: the second take() appended to the header, so the decoder sees the body
            // from its count onwards.
            WireReader wire(r.body, 0, mTablet);
            return decodeCorre(wire, at, picture, why);
        }
        case KHextile:
        case KZlibHex:
            return readHextile(in, r, why);
        case KZlib: {
            size_t payloadAt = 0;
            if (!readLengthPrefixed(in, r.body, &payloadAt, why)) return false;
            Rect at;
            ClientPicture& picture = target(r, &at);
            // Reading starts at the length field, not at payloadAt. mZlib lives as long as this
            // object because the encoding runs one compression stream through successive
            // rectangles; skipping or repeating a body would spoil the later ones.
            WireReader wire(r.body, 0, mTablet);
            return mZlib->decode(wire, at, picture, why);
        }
        case KZrle:
            return readZrle(in, r, why);
        case KJpeg: {
            std::vector<uint32_t> rgb;
            // Without a picture the JPEG is taken from the stream but not decoded, and paintRgb
            // then returns at once.
            if (!readJpeg(in, r, mPainting ? &rgb : nullptr, why)) return false;
            paintRgb(Rect::fromXYWH(r.x, r.y, r.w, r.h), rgb);
            return true;
        }
        case KNewTile:
        case KHeldTile: {
            uint8_t id[8];
            if (!in.read(id, 8)) return fail(why, "named tile id ends early");
            r.tileId = integer(id, 8);
            const Rect at = Rect::fromXYWH(r.x, r.y, r.w, r.h);
            if (r.encoding == KHeldTile) {
                const auto held = mTiles.find(r.tileId);
                // The size must match too, since the held pixels are laid out for the tile's own
                // width. Nothing follows the id on the wire.
                if (held == mTiles.end() || held->second.w != r.w || held->second.h != r.h)
                    return fail(why, "named tile " + std::to_string(r.tileId) + " is not held at " +
                                         std::to_string(r.w) + "x" + std::to_string(r.h));
                paintRgb(at, held->second.rgb);
                return true;
            }
            HeldTile tile{r.w, r.h, {}};
            if (!readJpeg(in, r, mPainting ? &tile.rgb : nullptr, why)) return false;
            paintRgb(at, tile.rgb);
            // Stored after the decode and the painting: a body that fails leaves an older tile of
            // that id in place, and the move empties tile. A repeated id replaces the tile.
            mTiles[r.tileId] = std::move(tile);
            return true;
        }
        case KGreyUniform:
        case KGreyZstd:
        case KGreyZstdDelta:
        case KGreyJpeg:
        case KVideo: {
            if (!mTablet) {
                // With no length, the end of this body and so the next header cannot be found.
                mLost = true;
                return fail(why, describe(r) + " carries no length outside the tablet's mode");
            }
            size_t payloadAt = 0;
            if (!readLengthPrefixed(in, r.body, &payloadAt, why)) return false;
            // A video body is taken whole, which keeps the stream in step, but it is not shown in
            // the picture.
            if (r.encoding == KVideo || !mPainting) return true;
            const Rect at = Rect::fromXYWH(r.x, r.y, r.w, r.h);
            // applyTile gets the payload alone, without the 4 length bytes that r.body keeps in
            // front.
            const std::vector<uint8_t> payload(r.body.begin() + long(payloadAt), r.body.end());
            if (!mGrey.applyTile(at, r.encoding, payload, &error)) return fail(why, "grey tile: " + error);
            // Painted from the model after the tile is applied, so the picture shows the model's
            // result for every grey encoding alike.
            paintGrey(at);
            return true;
        }
        default:
            return fail(why, "unknown rectangle encoding " + std::to_string(r.encoding));
    }
}

// Appends the 4-byte length and the payload to body and gives the payload's index, which is 4 for
// a body that was empty. A length of 0 is accepted here; callers that need content test for it.
bool UpdateDecoder::readLengthPrefixed(ByteSource& in, std::vector<uint8_t>& body, size_t* payloadAt,
                                       std::string* why) {
    const size_t start = body.size();
    if (!take(in, body, 4, "body length", why)) return false;
    const size_t length = size_t(integer(body.data() + start, 4));
    *payloadAt = start + 4;
    return take(in, body, length, "body of " + std::to_string(length) + " bytes", why);
}

// Leaves the JPEG's bytes in r.body and, if rgb is given, its pixels in rgb. In the tablet's mode
// the length says where it ends; otherwise the JPEG's own markers have to be followed.
bool UpdateDecoder::readJpeg(ByteSource& in, DecodedRect& r, std::vector<uint32_t>* rgb, std::string* why) {
    size_t jpegAt = r.body.size();
    if (mTablet) {
        if (!readLengthPrefixed(in, r.body, &jpegAt, why)) return false;
        if (r.body.size() == jpegAt) return fail(why, "JPEG body of 0 bytes");
    } else {
        // No length: the JPEG ends at its end marker.
        JpegEndFinder finder;
        uint8_t chunk[KPeekBytes];
        while (!finder.done()) {
            // Looking ahead keeps the bytes after the JPEG in the source. If 4096 bytes are seen
            // and the end lies at 1000, 1000 are read and the other 3096 stay for the next header.
            size_t got = in.peek(chunk, sizeof(chunk));
            if (got == 0) got = 1;  // no look-ahead: one byte at a time
            const size_t start = r.body.size();
            r.body.resize(start + got);
            uint8_t* place = r.body.data() + start;
            // A single byte is read for real at once, so the read further down must not be
            // repeated for it.
            if (got == 1 && !in.read(place, 1)) return fail(why, "JPEG body has no end");
            if (got > 1) std::memcpy(place, chunk, got);
            const size_t used = finder.feed(place, got);
            if (finder.bad()) return fail(why, "JPEG body is not a JPEG");
            r.body.resize(start + used);
            // Reads the peeked bytes again into the same place; the purpose is to move the source
            // past them.
            if (got > 1 && !in.read(place, used)) return fail(why, "JPEG body ends early");
            if (r.body.size() > KMaxBody) return fail(why, "JPEG body has no end within any body's size");
        }
    }
    if (!rgb) return true;
    const TestJpeg::Decoded jpeg = TestJpeg::decode(r.body.data() + jpegAt, r.body.size() - jpegAt);
    // The copy below fills w * h pixels from the decoded buffer, so the JPEG's size has to match
    // the rectangle exactly.
    if (!jpeg.ok || jpeg.width != r.w || jpeg.height != r.h ||
        (jpeg.components != 3 && jpeg.components != 1)) {
        return fail(why, "JPEG of " + std::to_string(jpeg.width) + "x" + std::to_string(jpeg.height) +
                             " with " + std::to_string(jpeg.components) + " components does not decode for " +
                             describe(r));
    }
    rgb->resize(size_t(r.w) * size_t(r.h));
    for (size_t i = 0; i < rgb->size(); ++i) {
        // One component is a grey level spread over three channels: 0x80 * 0x010101 is 0x808080.
        const uint8_t* p = jpeg.pixels.data() + i * size_t(jpeg.components);
        (*rgb)[i] = jpeg.components == 1 ? uint32_t(p[0]) * 0x010101u
                                         : uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    }
    return true;
}

bool UpdateDecoder::readHextile(ByteSource& in, DecodedRect& r, std::string* why) {
    // A Hextile body says where it ends only tile by tile: it is decoded
    // from the bytes the source holds, then as many are taken.
    const uint8_t* data = nullptr;
    size_t size = 0;
    // Needs a source that can lend all its remaining bytes; one that cannot is refused before
    // anything is painted.
    if (!in.held(&data, &size)) return fail(why, "Hextile bodies are read only from a record of the stream");
    Rect at;
    ClientPicture& picture = target(r, &at);
    std::string error;
    HextileDecoder& decoder = r.encoding == KHextile ? *mHextile : *mZlibHex;
    // Gives the number of bytes used, or a negative value on error. The source has not moved yet,
    // so the picture is painted before the take() below consumes the body.
    const long used = decoder.decodeBody(data, size, at.left, at.top, r.w, r.h, mTablet, picture, &error);
    if (used < 0) return fail(why, describe(r) + ": " + error);
    return take(in, r.body, size_t(used), describe(r), why);
}

// Decodes into an image of the rectangle's size, then copies the rows to the target. mZrle is kept
// between rectangles, as ZRLE runs one zlib stream through the whole connection.
bool UpdateDecoder::readZrle(ByteSource& in, DecodedRect& r, std::string* why) {
    size_t payloadAt = 0;
    if (!readLengthPrefixed(in, r.body, &payloadAt, why)) return false;
    Rect at;
    ClientPicture& picture = target(r, &at);
    Image tile;
    tile.setProperties(Size{r.w, r.h}, mFormat);
    size_t pos = 0;
    std::string error;
    // pos starts at the length field, and the Rect is top, left, bottom, right, so the height
    // comes before the width.
    if (!mZrle->decodeRect(r.body, &pos, mTablet, Rect{0, 0, r.h, r.w}, tile, &error))
        return fail(why, describe(r) + ": " + error);
    if (!at.isEmpty()) picture.putRows(at, tile.data());
    return true;
}

bool UpdateDecoder::readCursor(ByteSource& in, DecodedRect& r, std::string* why) {
    CursorShape shape{r.encoding, r.x, r.y, r.w, r.h, {}, {}};
    const size_t area = size_t(r.w) * size_t(r.h);
    if (r.encoding == KRichCursor) {
        // Pixels in the client's format, then a mask of whole bytes a row.
        const size_t bpp = size_t(std::max(1, mFormat.bitsPerPixel / 8));
        // A 10x10 cursor at 32 bits takes 400 bytes of pixels and 2 * 10 of mask, each mask row
        // being padded to whole bytes.
        if (!take(in, r.body, area * bpp + size_t((r.w + 7) / 8) * size_t(r.h), "rich cursor", why))
            return false;
        shape.pixels.assign(r.body.begin(), r.body.begin() + long(area * bpp));
        shape.mask.assign(r.body.begin() + long(area * bpp), r.body.end());
    } else {
        // The pixels' encoding (0, raw), then premultiplied 32-bit pixels.
        if (!take(in, r.body, 4 + area * 4, "alpha cursor", why)) return false;
        // Skips the encoding word; it remains in r.body. The mask stays empty, as the alpha is in
        // the pixels.
        shape.pixels.assign(r.body.begin() + 4, r.body.end());
    }
    mCursor = std::move(shape);
    return true;
}

// Chooses where a body is decoded. Without a picture it is a scratch area with its origin at 0,0,
// so the decoders still run over the body and keep their stream state. The scratch area is reset
// by each such call, so the reference must not be kept.
ClientPicture& UpdateDecoder::target(const DecodedRect& r, Rect* at) {
    if (mPainting) {
        *at = Rect::fromXYWH(r.x, r.y, r.w, r.h);
        return mPicture;
    }
    *at = Rect::fromXYWH(0, 0, r.w, r.h);
    mScratch.reset(r.w, r.h, std::max(1, mFormat.bitsPerPixel / 8));
    return mScratch;
}

void UpdateDecoder::paintRgb(const Rect& at, const std::vector<uint32_t>& rgb) {
    // p runs through the vector without a check of its own, so the size has to equal the area.
    if (!mPainting || rgb.size() != size_t(at.area())) return;
    const uint32_t* p = rgb.data();
    for (int32_t y = at.top; y < at.bottom; ++y)
        for (int32_t x = at.left; x < at.right; ++x)
            packRgb(mFormat, *p++, mPicture.at(x, y));
}

// Has no painting check of its own: call it only while a picture exists and for an area inside it.
void UpdateDecoder::paintGrey(const Rect& at) {
    for (int32_t y = at.top; y < at.bottom; ++y)
        for (int32_t x = at.left; x < at.right; ++x)
            packRgb(mFormat, uint32_t(mGrey.at(x, y)) * 0x010101u, mPicture.at(x, y));
}

bool UpdateDecoder::resize(int32_t width, int32_t height, std::string* why) {
    // A resize in the stream does not start a picture; that takes a call to setScreen.
    if (!mPainting) return true;
    return setScreen(width, height) || fail(why, "a screen of " + std::to_string(width) + "x" +
                                                     std::to_string(height) + " is past any screen");
}

// Reads 13 bytes, which b must provide. The maxima are high byte first whatever the big-endian
// flag says, as that flag is about pixels: 0 31, 0 63, 0 31 with shifts 11, 5, 0 is the usual
// 16-bit format.
Format formatFromWire(const uint8_t* b) {
    Format f;
    f.bitsPerPixel = b[0];
    f.depth = b[1];
    f.bigEndian = b[2];
    f.trueColour = b[3];
    f.redMax = uint16_t(b[4] << 8 | b[5]);
    f.greenMax = uint16_t(b[6] << 8 | b[7]);
    f.blueMax = uint16_t(b[8] << 8 | b[9]);
    f.redShift = b[10];
    f.greenShift = b[11];
    f.blueShift = b[12];
    return f;
}

}  // namespace Tavro
