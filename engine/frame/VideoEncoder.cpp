/*
 * Turns one rectangle of an image into a grey H.264 frame and returns its bytes as a single
 * payload. encodeTileSet checks its input, starts a new compression session when the size changes,
 * fills a pooled pixel buffer and submits it, then blocks in completeFrames. Meanwhile
 * whenEncoded, given the VideoSession as its context, rewrites the units into output and sets
 * gotOutput. Both are reset before the submission and read after the wait, an order that the
 * unlocked sharing between the two threads depends on. Failing to create the session or pool
 * disables the encoder, while a refused or empty frame fails only that call.
 */
#include "engine/frame/VideoEncoder.h"

#include "engine/base/EngineLog.h"
#include "engine/base/Global.h"
#include "engine/frame/GrayCoder.h"
#include "engine/protocol/RfbNumbers.h"
#include "platform/video/CompressionSession.h"
#include "platform/video/PixelBuffer.h"
#include "platform/video/SampleBuffer.h"

#include <cstring>
#include <string>

namespace Tavro {

namespace {

namespace pv = platform::video;

// Start of the encoder's error lines on standard error.
constexpr const char* KLogTag = "video encoder: ";

// Frames between key frames: large enough that only forced key frames occur.
constexpr int32_t KMaxKeyFrameInterval = 100000;
// Time scale of the presentation times when GVideoHz is below 1.
constexpr int32_t KDefaultTimeScale = 60;
// Chroma of a grey picture.
constexpr uint8_t KNeutralChroma = 128;

const uint8_t KStartCode[4] = {0, 0, 0, 1};

// Sets a property to a 32-bit signed number; the result is ignored as the
// session may keep its own value.
void setNumber(pv::CompressionSession* session, pv::PropertyKey key, int32_t value) {
    session->setProperty(key, pv::PropertyValue::fromNumber(value));
}

void appendUnit(std::vector<uint8_t>& output, const uint8_t* bytes, size_t size) {
    output.insert(output.end(), KStartCode, KStartCode + 4);
    output.insert(output.end(), bytes, bytes + size);
}

// Output callback of the compression session; runs on its compression
// thread while the session thread waits in completeFrames.
void whenEncoded(void* context, void* /*frameContext*/, pv::Status status, uint32_t /*infoFlags*/,
                 const pv::SampleBuffer* sample) {
    auto* video = static_cast<VideoSession*>(context);
    // Returning here leaves gotOutput false, which encodeTileSet reports as a frame without
    // output.
    if (status != pv::KNoError || !sample || !sample->dataIsReady()) return;

    const std::vector<pv::AttachmentDictionary>* attachments = sample->sampleAttachmentsArray();
    // Frames that depend on others carry the NotSync attachment. A sample without attachments
    // counts as a key frame, so its parameter sets are written too.
    const bool keyFrame =
        !attachments || attachments->empty() || !attachments->front().contains(pv::AttachmentKey::NotSync);
    if (keyFrame) {
        const pv::FormatDescription* format = sample->formatDescription();
        size_t count = 0;
        // This first call asks only for the number of parameter sets. They are appended ahead of
        // the picture data because a decoder needs them before it can read the key frame.
        if (format && format->h264ParameterSetAtIndex(0, nullptr, nullptr, &count, nullptr) == pv::KNoError &&
            count != 0) {
            for (size_t index = 0; index < count; ++index) {
                const uint8_t* bytes = nullptr;
                size_t size = 0;
                if (format->h264ParameterSetAtIndex(index, &bytes, &size, nullptr, nullptr) != pv::KNoError)
                    break;
                appendUnit(video->output, bytes, size);
            }
        }
    }

    const pv::BlockBuffer* data = sample->dataBuffer();
    if (!data) return;
    const uint8_t* bytes = nullptr;
    size_t total = 0;
    if (data->dataPointer(0, nullptr, &total, &bytes) != pv::KNoError) return;

    // Units arrive behind 4-byte big-endian lengths; a zero length or one
    // running past the end stops the walk.
    size_t pos = 0;
    // With 15 bytes holding a 5-byte and a 2-byte unit, pos goes 0, 9, 15 and the walk ends. A
    // start code is as long as the length it replaces, so these units also take 15 bytes in
    // output.
    while (total > 3 && pos + 4 <= total) {
        const uint32_t length = (uint32_t(bytes[pos]) << 24) | (uint32_t(bytes[pos + 1]) << 16) |
                                (uint32_t(bytes[pos + 2]) << 8) | uint32_t(bytes[pos + 3]);
        // The loop condition guarantees pos + 4 <= total, so this subtraction cannot wrap.
        if (length == 0 || length > total - pos - 4) break;
        appendUnit(video->output, bytes + pos + 4, length);
        pos += 4 + length;
    }
    // Set even if the walk appended nothing, which is why encodeTileSet also tests output for
    // being empty.
    video->gotOutput = true;
}

}  // namespace

// The session goes first because its callback holds a pointer to this object and writes into
// output.
VideoSession::~VideoSession() {
    if (session) session->release();  // invalidates first
    if (pool) pool->release();
}

VideoEncoder::VideoEncoder(const EncoderSetup& setup) : Encoder(setup) {}

VideoEncoder::~VideoEncoder() = default;

int VideoEncoder::getEncoding() const {
    return Rfb::KVideo;
}

bool VideoEncoder::encodeRect(const Rect&, const Image*, std::string* error) {
    return fail(error, "VideoEncoder::encodeRect: encoding 30 is sent as a whole-frame tile set only");
}

bool VideoEncoder::canEncodeTileSet() const {
    return true;
}

bool VideoEncoder::wholeFrameOnly() const {
    return true;
}

void VideoEncoder::forgetClientState() {
    // Only marks the request; the next encodeTileSet passes it to the session and clears it once a
    // frame has succeeded.
    mVideo.forceKeyFrame = true;
}

bool VideoEncoder::usesNativeFormat() const {
    return true;
}

bool VideoEncoder::startSession(int32_t width, int32_t height, std::string* error) {
    // Session and pool are both tied to one frame size, so a size change replaces both. The
    // pointers are nulled at once so that a failure below cannot lead the destructor to release
    // them a second time.
    if (mVideo.session) {
        mVideo.session->release();
        mVideo.session = nullptr;
    }
    if (mVideo.pool) {
        mVideo.pool->release();
        mVideo.pool = nullptr;
    }
    mVideo.width = 0;
    mVideo.height = 0;

    pv::CompressionSession* session = nullptr;
    const pv::Status status =
        pv::CompressionSession::create(width, height, pv::KCodecTypeH264, whenEncoded, &mVideo, &session);
    if (status != pv::KNoError || !session) {
        logErr(std::string(KLogTag) + "could not start a session (" + std::to_string(int(status)) + ")");
        mVideo.failed = true;
        return fail(
            error, "VideoEncoder::encodeTileSet: could not start a session (" + std::to_string(status) + ")");
    }
    mVideo.session = session;
    mVideo.width = width;
    mVideo.height = height;
    // A new session begins a new stream, which cannot refer back to frames of the previous one.
    mVideo.forceKeyFrame = true;

    session->setProperty(pv::PropertyKey::RealTime, pv::PropertyValue::fromBool(true));
    // Without reordering, a frame never has to wait for a later one, which suits a caller that
    // waits for each frame's output before submitting the next.
    session->setProperty(pv::PropertyKey::AllowFrameReordering, pv::PropertyValue::fromBool(false));
    session->setProperty(pv::PropertyKey::ProfileLevel,
                         pv::PropertyValue::fromProfile(pv::ProfileLevel::H264HighAutoLevel));
    setNumber(session, pv::PropertyKey::MaxKeyFrameInterval, KMaxKeyFrameInterval);
    setNumber(session, pv::PropertyKey::AverageBitRate, GVideoBitrate);
    session->prepareToEncodeFrames();

    pv::PixelBufferAttributes attributes;
    // Plane 0 holds luma and plane 1 the interleaved chroma. Full range lets grey values from 0 to
    // 255 be copied as luma without scaling.
    attributes.pixelFormat = pv::KPixelFormat420YpCbCr8BiPlanarFullRange;
    attributes.width = width;
    attributes.height = height;
    mVideo.pool = pv::PixelBufferPool::create(attributes);
    if (!mVideo.pool) {
        logErr(std::string(KLogTag) + "no pixel buffer pool");
        // The session stays in mVideo for the destructor to release, and failed keeps later calls
        // from reaching the null pool.
        mVideo.failed = true;
        return fail(error, "VideoEncoder::encodeTileSet: no pixel buffer pool");
    }
    logOut("video: H.264 grey at " + std::to_string(int(width)) + "x" + std::to_string(int(height)) + ", " +
           std::to_string(int(GVideoBitrate / 1000)) + " kbit/s");
    return true;
}

bool VideoEncoder::encodeTileSet(const std::vector<Rect>& tiles, const Image* image,
                                 std::vector<TilePayload>& payloads, std::string* error) {
    // Cleared before any check, so every failure path leaves payloads empty.
    payloads.clear();
    if (!image) return fail(error, "VideoEncoder::encodeTileSet: no image");
    if (tiles.size() != 1) {
        return fail(error, "VideoEncoder::encodeTileSet: the tile set must be one rectangle, not " +
                               std::to_string(tiles.size()));
    }
    const Rect& rect = tiles.front();
    if (rect.left >= rect.right || rect.top >= rect.bottom) {
        return fail(error, "VideoEncoder::encodeTileSet: the rectangle is empty");
    }
    if (mVideo.failed) {
        return fail(error, "VideoEncoder::encodeTileSet: the encoder is disabled after a session failure");
    }
    // The grey conversion reads every pixel of the rectangle.
    if (rect.left < 0 || rect.top < 0 || rect.right > image->size.width || rect.bottom > image->size.height ||
        !image->hasPixels() || (!image->borrowed && image->buffer.size() < image->byteCount())) {
        return fail(error, "VideoEncoder::encodeTileSet: the rectangle lies outside the image");
    }
    const int32_t width = rect.width();
    const int32_t height = rect.height();

    if (!mVideo.session || mVideo.width != width || mVideo.height != height) {
        if (!startSession(width, height, error)) return false;
    }

    pv::PixelBuffer* buffer = nullptr;
    if (mVideo.pool->createPixelBuffer(&buffer) != pv::KNoError || !buffer) {
        return fail(error, "VideoEncoder::encodeTileSet: no pixel buffer available");
    }

    packGrayRect(*image, rect, mVideo.grey);

    buffer->lockBaseAddress();
    uint8_t* luma = buffer->baseAddressOfPlane(0);
    const size_t lumaRow = buffer->bytesPerRowOfPlane(0);
    // Copied row by row because the buffer's rows may be padded. With width 100 and lumaRow 128,
    // row 2 starts at byte 200 in grey but at byte 256 in the plane.
    for (int32_t y = 0; y < height; ++y)
        std::memcpy(luma + size_t(y) * lumaRow, mVideo.grey.data() + size_t(y) * size_t(width),
                    size_t(width));
    // Every chroma byte has the same value, so the plane is filled in one go, padding included.
    std::memset(buffer->baseAddressOfPlane(1), KNeutralChroma,
                buffer->bytesPerRowOfPlane(1) * buffer->heightOfPlane(1));
    buffer->unlockBaseAddress();

    pv::FrameProperties keyFrame;
    keyFrame.forceKeyFrame = true;
    const pv::FrameProperties* properties = mVideo.forceKeyFrame ? &keyFrame : nullptr;

    // Must come before encodeFrame, since the callback may run as soon as the frame is submitted.
    mVideo.output.clear();
    mVideo.gotOutput = false;

    const int32_t timeScale = GVideoHz < 1 ? KDefaultTimeScale : GVideoHz;
    const pv::Status status =
        mVideo.session->encodeFrame(buffer, pv::MediaTime::make(mVideo.frameCount, timeScale),
                                    pv::MediaTime::invalid(), properties, nullptr, nullptr);
    // Counted even when the frame is refused and not reset by startSession, so presentation times
    // keep rising. At a time scale of 60, frame 90 is shown at 1.5 seconds.
    ++mVideo.frameCount;
    // Released before the status is checked, so this reference is given up on both outcomes.
    buffer->release();
    if (status != pv::KNoError) {
        logErr(std::string(KLogTag) + "frame refused (" + std::to_string(int(status)) + ")");
        return fail(error, "VideoEncoder::encodeTileSet: frame refused (" + std::to_string(status) + ")");
    }

    mVideo.session->completeFrames(pv::MediaTime::invalid());

    if (!mVideo.gotOutput || mVideo.output.empty()) {
        return fail(error, "VideoEncoder::encodeTileSet: the session delivered no output for the frame");
    }
    // Cleared only here, after success, so a requested key frame survives any failed attempt.
    mVideo.forceKeyFrame = false;
    payloads.push_back(TilePayload{Rfb::KVideo, std::move(mVideo.output)});
    // Moving hands the storage to the payload; clear then puts the moved-from vector back into a
    // known empty state.
    mVideo.output.clear();
    return true;
}

}  // namespace Tavro
