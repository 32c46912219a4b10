#pragma once
// Encoding 30: the whole frame, turned to grey, as one frame of an H.264
// stream in Annex B form (every unit behind a 00 00 00 01 start code, a key
// frame led by its parameter sets). Frames go through the platform's
// compression session, fed from a pool of 4:2:0 pixel buffers whose chroma
// is a constant 128. Key frames come only on the first frame, after a size
// change and after forgetClientState (the key frame interval is 100000).
//
// Threads: the session thread calls every operation. The compression
// session's output callback runs on its compression thread while the session
// thread waits for it inside encodeTileSet, so the frame's output is only
// touched during that wait.

#include "engine/frame/Encoder.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform::video {
class CompressionSession;
class PixelBufferPool;
}  // namespace platform::video

namespace Tavro {

// The state of the encoder's H.264 stream.
struct VideoSession {
    VideoSession() = default;
    VideoSession(const VideoSession&) = delete;
    VideoSession& operator=(const VideoSession&) = delete;
    // Invalidates and releases the compression session, releases the pool.
    ~VideoSession();

    platform::video::CompressionSession* session = nullptr;  // owned
    platform::video::PixelBufferPool* pool = nullptr;        // one reference held
    int32_t width = 0;                                       // size the session was made for, pixels
    int32_t height = 0;
    int64_t frameCount = 0;       // frames submitted: the presentation time numerator
    bool forceKeyFrame = true;    // the next frame must be a key frame
    bool failed = false;          // the encoder is disabled for good
    std::vector<uint8_t> output;  // Annex B bytes of the frame being encoded
    bool gotOutput = false;       // the output callback delivered data for this frame
    std::vector<uint8_t> grey;    // the frame as 8-bit grey, row after row
};

class VideoEncoder final : public Encoder {
public:
    explicit VideoEncoder(const EncoderSetup& setup);
    ~VideoEncoder() override;

    int getEncoding() const override;  // 30

    // Writes nothing and returns false: this encoder only takes tile sets.
    bool encodeRect(const Rect& rect, const Image* image, std::string* error) override;

    bool canEncodeTileSet() const override;  // true
    bool wholeFrameOnly() const override;    // true: one rectangle covering the frame

    // The next frame is sent as a key frame with parameter sets.
    void forgetClientState() override;

    // Encodes the one rectangle of tiles (the whole frame) of image as one
    // H.264 frame: on true payloads holds exactly one TilePayload with
    // encoding 30 and the frame's Annex B bytes. On false payloads is empty,
    // *error says why, and a pending key frame stays pending. A failure to
    // start the session or its pool disables the encoder for good.
    bool encodeTileSet(const std::vector<Rect>& tiles, const Image* image, std::vector<TilePayload>& payloads,
                       std::string* error) override;

    // True: image is the captured frame; the encoder makes its own grey copy.
    bool usesNativeFormat() const override;

    const VideoSession& videoSession() const { return mVideo; }

private:
    bool startSession(int32_t width, int32_t height, std::string* error);

    VideoSession mVideo;
};

}  // namespace Tavro
