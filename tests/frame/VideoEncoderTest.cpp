#include "engine/base/Global.h"
#include "engine/frame/EncoderStore.h"
#include "engine/frame/VideoEncoder.h"
#include "platform/video/CompressionSession.h"
#include "platform/video/VideoControl.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <iterator>
#include <random>
#include <string>
#include <vector>
#include <wels/codec_api.h>

namespace Tavro {
namespace {

namespace pv = platform::video;

// Unit types of the H.264 stream.
constexpr int KNonIdrSlice = 1;
constexpr int KIdrSlice = 5;
constexpr int KSequenceSet = 7;
constexpr int KPictureSet = 8;

// A capture-layout frame whose pixels have equal red, green and blue, so its
// grey value is exactly that channel: a diagonal ramp shifted by `phase`.
void fillFrame(Image& image, int w, int h, int phase) {
    image.setProperties(Size{w, h}, KCaptureFormat);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const uint8_t v = uint8_t(((x + phase) * 3 + y * 2) & 0xFF);
            uint8_t* p = image.pixel(x, y);
            p[0] = p[1] = p[2] = v;
            p[3] = 0xFF;
        }
    }
}

uint8_t greyAt(const Image& image, int x, int y) {
    return image.format.bitsPerPixel == 8 ? *image.pixel(x, y) : image.pixel(x, y)[0];
}

// Splits an Annex B payload at its 4-byte start codes; fails the test when
// the payload does not begin with one.
std::vector<std::vector<uint8_t>> splitAnnexB(const std::vector<uint8_t>& payload) {
    std::vector<std::vector<uint8_t>> units;
    auto startsAt = [&](size_t i) {
        return i + 4 <= payload.size() && payload[i] == 0 && payload[i + 1] == 0 && payload[i + 2] == 0 &&
               payload[i + 3] == 1;
    };
    EXPECT_TRUE(startsAt(0)) << "payload does not begin with 00 00 00 01";
    size_t i = 0;
    while (startsAt(i)) {
        size_t end = i + 4;
        while (end < payload.size() && !startsAt(end))
            ++end;
        units.emplace_back(payload.begin() + long(i + 4), payload.begin() + long(end));
        i = end;
    }
    EXPECT_EQ(i, payload.size()) << "bytes outside any unit";
    return units;
}

std::vector<int> unitTypes(const std::vector<uint8_t>& payload) {
    std::vector<int> types;
    for (const auto& unit : splitAnnexB(payload))
        types.push_back(unit.empty() ? -1 : unit[0] & 0x1F);
    return types;
}

const std::vector<int> KKeyFrameUnits{KSequenceSet, KPictureSet, KIdrSlice};
const std::vector<int> KDeltaFrameUnits{KNonIdrSlice};

// The client's decoder: openh264's, fed one payload per frame.
class StreamDecoder {
public:
    StreamDecoder() {
        WelsCreateDecoder(&mDecoder);
        int quiet = WELS_LOG_QUIET;
        mDecoder->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
        SDecodingParam param{};
        param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
        mDecoder->Initialize(&param);
    }
    ~StreamDecoder() {
        mDecoder->Uninitialize();
        WelsDestroyDecoder(mDecoder);
    }

    // Decodes one frame; true when it decoded without error and gave a
    // picture (kept as width x height luma bytes).
    bool decode(const std::vector<uint8_t>& payload) {
        unsigned char* planes[3] = {};
        SBufferInfo info{};
        const DECODING_STATE state =
            mDecoder->DecodeFrameNoDelay(payload.data(), int(payload.size()), planes, &info);
        if (state != dsErrorFree) return false;
        if (info.iBufferStatus != 1) {
            // Pictures of a non-baseline stream wait for reordering: take it.
            std::memset(&info, 0, sizeof(info));
            if (mDecoder->FlushFrame(planes, &info) != dsErrorFree || info.iBufferStatus != 1) return false;
        }
        width = info.UsrData.sSystemBuffer.iWidth;
        height = info.UsrData.sSystemBuffer.iHeight;
        const int stride = info.UsrData.sSystemBuffer.iStride[0];
        luma.resize(size_t(width) * size_t(height));
        for (int y = 0; y < height; ++y)
            std::memcpy(luma.data() + size_t(y) * size_t(width), planes[0] + size_t(y) * size_t(stride),
                        size_t(width));
        chromaSample = planes[1][0];
        return true;
    }

    // PSNR of the decoded picture's top-left w x h against the frame's grey.
    double psnr(const Image& frame, int w, int h) const {
        double sum = 0;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const double d = double(luma[size_t(y) * size_t(width) + size_t(x)]) - greyAt(frame, x, y);
                sum += d * d;
            }
        }
        const double mse = sum / (double(w) * h);
        return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
    }

    int width = 0;
    int height = 0;
    uint8_t chromaSample = 0;
    std::vector<uint8_t> luma;

private:
    ISVCDecoder* mDecoder = nullptr;
};

class VideoEncoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        pv::control::reset();
        mSavedHz = GVideoHz;
        mSavedBitrate = GVideoBitrate;
    }
    void TearDown() override {
        pv::control::reset();
        GVideoHz = mSavedHz;
        GVideoBitrate = mSavedBitrate;
    }

    // Encodes a w x h frame of the given phase; false when the encoder does.
    bool encode(VideoEncoder& encoder, int w, int h, int phase, std::vector<Encoder::TilePayload>& payloads) {
        fillFrame(mFrame, w, h, phase);
        std::string error;
        const bool ok = encoder.encodeTileSet({Rect::fromXYWH(0, 0, w, h)}, &mFrame, payloads, &error);
        mLastError = error;
        return ok;
    }

    EncoderSetup mSetup{nullptr, KGray8Format, nullptr, 75};
    Image mFrame;
    std::string mLastError;
    int32_t mSavedHz = 0;
    int32_t mSavedBitrate = 0;
};

// One step of a stream: what happens before the frame, and whether its
// payload must be a key frame.
enum class Before { Nothing, Forget, Resize, ForgetAndLoseOutput };
struct Step {
    Before before;
    int w, h;
    bool key;  // expected payload kind; a lost frame sends nothing
};

// Key frames at the start, after forgetClientState and after a size change,
// nowhere else; a frame whose output is lost keeps a pending key frame
// pending. The whole stream decodes through one decoder, as the client's.
TEST_F(VideoEncoderTest, KeyFramesExactlyWhereTheRulesPutThem) {
    const Step steps[] = {
        {Before::Nothing, 64, 48, true},  {Before::Nothing, 64, 48, false},
        {Before::Nothing, 64, 48, false}, {Before::Forget, 64, 48, true},
        {Before::Nothing, 64, 48, false}, {Before::Resize, 96, 64, true},
        {Before::Nothing, 96, 64, false}, {Before::Forget, 96, 64, true},
        {Before::Nothing, 96, 64, false}, {Before::ForgetAndLoseOutput, 96, 64, false},
        {Before::Nothing, 96, 64, true},  {Before::Nothing, 96, 64, false},
    };
    VideoEncoder encoder(mSetup);
    StreamDecoder decoder;
    std::vector<Encoder::TilePayload> payloads;
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const Step& step = steps[i];
        if (step.before == Before::Forget || step.before == Before::ForgetAndLoseOutput)
            encoder.forgetClientState();
        if (step.before == Before::ForgetAndLoseOutput) {
            pv::control::failNext(pv::control::Call::Output, pv::KNoError);
            EXPECT_FALSE(encode(encoder, step.w, step.h, int(i), payloads));
            EXPECT_TRUE(payloads.empty());
            continue;
        }
        ASSERT_TRUE(encode(encoder, step.w, step.h, int(i), payloads)) << mLastError;
        ASSERT_EQ(payloads.size(), 1u);
        EXPECT_EQ(payloads[0].encoding, 30);
        EXPECT_EQ(unitTypes(payloads[0].bytes), step.key ? KKeyFrameUnits : KDeltaFrameUnits);
        ASSERT_TRUE(decoder.decode(payloads[0].bytes));
        EXPECT_EQ(decoder.width, step.w);
        EXPECT_EQ(decoder.height, step.h);
        EXPECT_GT(decoder.psnr(mFrame, step.w, step.h), 35.0);
        EXPECT_EQ(decoder.chromaSample, 128);
    }
    const pv::control::Observed observed = pv::control::observed();
    EXPECT_EQ(observed.sessionsCreated, 2);  // 64x48, then 96x64
    EXPECT_EQ(observed.keyFramesForced, 6);  // 4 sent, 1 lost, and its retry
}

// A lost delta frame: the encoder returns false and the next frame is a
// plain delta frame again (no key frame is invented).
TEST_F(VideoEncoderTest, LostDeltaFrameKeepsTheStreamGoing) {
    VideoEncoder encoder(mSetup);
    std::vector<Encoder::TilePayload> payloads;
    ASSERT_TRUE(encode(encoder, 64, 48, 0, payloads));
    pv::control::failNext(pv::control::Call::Output, 0);
    EXPECT_FALSE(encode(encoder, 64, 48, 1, payloads));
    EXPECT_TRUE(payloads.empty());
    ASSERT_TRUE(encode(encoder, 64, 48, 2, payloads));
    EXPECT_EQ(unitTypes(payloads[0].bytes), KDeltaFrameUnits);
}

// Frames of sizes the codec cannot take as they are (odd, below 16) still
// decode, and the client's top-left w x h is the frame.
TEST_F(VideoEncoderTest, OddAndTinySizesDecodeToTheFrame) {
    const Size sizes[] = {{65, 47}, {3, 2}, {17, 1}};
    for (const Size& size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        VideoEncoder encoder(mSetup);
        StreamDecoder decoder;
        std::vector<Encoder::TilePayload> payloads;
        for (int phase = 0; phase < 2; ++phase) {
            ASSERT_TRUE(encode(encoder, size.width, size.height, phase, payloads)) << mLastError;
            ASSERT_TRUE(decoder.decode(payloads[0].bytes));
            ASSERT_GE(decoder.width, size.width);
            ASSERT_GE(decoder.height, size.height);
            EXPECT_GT(decoder.psnr(mFrame, size.width, size.height), 35.0);
        }
    }
}

// The encoder converts the captured frame itself: 8-bit grey frames from a
// grey capture decode to the same picture.
TEST_F(VideoEncoderTest, GreyCaptureFrameDecodesToItsValues) {
    Image grey;
    grey.setProperties(Size{48, 32}, KGray8Format);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 48; ++x)
            *grey.pixel(x, y) = uint8_t(x * 5 + y * 3);
    VideoEncoder encoder(mSetup);
    StreamDecoder decoder;
    std::vector<Encoder::TilePayload> payloads;
    std::string error;
    ASSERT_TRUE(encoder.encodeTileSet({grey.bounds()}, &grey, payloads, &error)) << error;
    ASSERT_TRUE(decoder.decode(payloads[0].bytes));
    EXPECT_GT(decoder.psnr(grey, 48, 32), 35.0);
}

struct BadCall {
    const char* name;
    int rects;  // number of copies of the rectangle
    Rect rect;
    bool nullImage;
};

class VideoEncoderBadCall : public VideoEncoderTest, public ::testing::WithParamInterface<BadCall> {};

// Refused calls return false with an empty payload list and leave the
// encoder usable: the next good frame is still the first key frame.
TEST_P(VideoEncoderBadCall, RefusedWithoutPayloadOrHarm) {
    const BadCall& c = GetParam();
    VideoEncoder encoder(mSetup);
    fillFrame(mFrame, 32, 32, 0);
    std::vector<Encoder::TilePayload> payloads(1);  // stale content must go
    std::string error;
    const std::vector<Rect> tiles(size_t(c.rects), c.rect);
    EXPECT_FALSE(encoder.encodeTileSet(tiles, c.nullImage ? nullptr : &mFrame, payloads, &error));
    EXPECT_TRUE(payloads.empty());
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(pv::control::observed().framesSubmitted, 0);

    ASSERT_TRUE(encode(encoder, 32, 32, 1, payloads)) << mLastError;
    EXPECT_EQ(unitTypes(payloads[0].bytes), KKeyFrameUnits);
}

const BadCall KBadCalls[] = {
    {"TwoRectangles", 2, Rect::fromXYWH(0, 0, 32, 32), false},
    {"NoRectangle", 0, Rect::fromXYWH(0, 0, 32, 32), false},
    {"NoColumns", 1, Rect{0, 5, 32, 5}, false},
    {"NoRows", 1, Rect{7, 0, 7, 32}, false},
    {"NullImage", 1, Rect::fromXYWH(0, 0, 32, 32), true},
    {"LargerThanImage", 1, Rect::fromXYWH(0, 0, 33, 32), false},
    {"NegativeOrigin", 1, Rect::fromXYWH(-1, 0, 32, 32), false},
};
INSTANTIATE_TEST_SUITE_P(Cases, VideoEncoderBadCall, ::testing::ValuesIn(KBadCalls),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VideoEncoderTest, RectanglesAreNotEncodedOneByOne) {
    VideoEncoder encoder(mSetup);
    fillFrame(mFrame, 16, 16, 0);
    std::string error;
    EXPECT_FALSE(encoder.encodeRect(mFrame.bounds(), &mFrame, &error));
    EXPECT_EQ(encoder.getEncoding(), 30);
    EXPECT_TRUE(encoder.canEncodeTileSet());
    EXPECT_TRUE(encoder.wholeFrameOnly());
    EXPECT_TRUE(encoder.usesNativeFormat());
}

// Failures of the platform session, the message each writes and whether the
// encoder is disabled for good.
struct Failure {
    const char* name;
    pv::control::Call call;
    pv::Status status;
    const char* stderrText;  // exact standard error output of the failing call
    bool disables;
};

class VideoEncoderFailure : public VideoEncoderTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(VideoEncoderFailure, ReportsAndRecoversAsTheRulesSay) {
    const Failure& c = GetParam();
    VideoEncoder encoder(mSetup);
    std::vector<Encoder::TilePayload> payloads;
    pv::control::failNext(c.call, c.status);
    ::testing::internal::CaptureStderr();
    const bool ok = encode(encoder, 32, 32, 0, payloads);
    const std::string text = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(payloads.empty());
    EXPECT_EQ(text, c.stderrText);
    EXPECT_EQ(encoder.videoSession().failed, c.disables);

    // The failure was one-off: a disabled encoder must not try again, any
    // other must send the still-pending first key frame.
    const int64_t sessionsBefore = pv::control::observed().sessionsCreated;
    const bool second = encode(encoder, 32, 32, 1, payloads);
    EXPECT_EQ(second, !c.disables);
    if (c.disables) {
        EXPECT_EQ(pv::control::observed().sessionsCreated, sessionsBefore);
        EXPECT_FALSE(encode(encoder, 32, 32, 2, payloads));
    } else {
        ASSERT_EQ(payloads.size(), 1u);
        EXPECT_EQ(unitTypes(payloads[0].bytes), KKeyFrameUnits);
    }
}

const Failure KFailures[] = {
    {"SessionCreate", pv::control::Call::SessionCreate, pv::KAllocationError,
     "video encoder: could not start a session (-7002)\n", true},
    {"PoolCreate", pv::control::Call::PoolCreate, pv::KAllocationError,
     "video encoder: no pixel buffer pool\n", true},
    {"PixelBuffer", pv::control::Call::PoolBuffer, pv::KAllocationError, "", false},
    {"FrameRefused", pv::control::Call::EncodeFrame, pv::KEncoderError,
     "video encoder: frame refused (-7004)\n", false},
    {"OutputError", pv::control::Call::Output, pv::KEncoderError, "", false},
    {"OutputDropped", pv::control::Call::Output, pv::KNoError, "", false},
};
INSTANTIATE_TEST_SUITE_P(Cases, VideoEncoderFailure, ::testing::ValuesIn(KFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// The session is asked for real time, no reordering, High profile, a key
// frame interval of 100000 and GVideoBitrate; the stream's sequence set says
// High profile; the start-up line reports the size and rate.
TEST_F(VideoEncoderTest, SessionSettingsAndStartLine) {
    GVideoBitrate = 2500000;
    VideoEncoder encoder(mSetup);
    std::vector<Encoder::TilePayload> payloads;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(encode(encoder, 64, 48, 0, payloads)) << mLastError;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "video: H.264 grey at 64x48, 2500 kbit/s\n");

    const pv::control::Observed observed = pv::control::observed();
    EXPECT_TRUE(observed.realTime);
    EXPECT_FALSE(observed.allowFrameReordering);
    EXPECT_EQ(observed.profileLevel, int32_t(pv::ProfileLevel::H264HighAutoLevel));
    EXPECT_EQ(observed.maxKeyFrameInterval, 100000);
    EXPECT_EQ(observed.averageBitRate, 2500000);
    const auto units = splitAnnexB(payloads[0].bytes);
    ASSERT_FALSE(units.empty());
    ASSERT_GE(units[0].size(), 2u);
    EXPECT_EQ(units[0][1], 100) << "profile_idc of the sequence set";
}

// Presentation times count frames in units of 1/GVideoHz, 1/60 below 1.
TEST_F(VideoEncoderTest, PresentationTimesFollowTheTimeScale) {
    const struct {
        int32_t hz;
        int32_t timescale;
    } cases[] = {{90, 90}, {0, 60}, {-5, 60}, {30, 30}};
    for (const auto& c : cases) {
        SCOPED_TRACE("GVideoHz " + std::to_string(c.hz));
        GVideoHz = c.hz;
        VideoEncoder encoder(mSetup);
        std::vector<Encoder::TilePayload> payloads;
        for (int frame = 0; frame < 3; ++frame) {
            ASSERT_TRUE(encode(encoder, 32, 32, frame, payloads)) << mLastError;
            const pv::MediaTime time = pv::control::observed().lastPresentationTime;
            EXPECT_EQ(time.value, frame);
            EXPECT_EQ(time.timescale, c.timescale);
        }
    }
}

// The bit rate reaches the codec: a ten times higher rate spends clearly
// more bytes on the same moving, grainy frames.
TEST_F(VideoEncoderTest, BitRateShapesTheStream) {
    auto bytesAt = [&](int32_t bitrate) {
        GVideoBitrate = bitrate;
        VideoEncoder encoder(mSetup);
        std::vector<Encoder::TilePayload> payloads;
        std::mt19937 random(7);
        Image noise;
        noise.setProperties(Size{128, 96}, KGray8Format);
        size_t total = 0;
        for (int frame = 0; frame < 30; ++frame) {
            for (size_t i = 0; i < noise.buffer.size(); ++i)
                noise.buffer[i] = uint8_t((i % 128) + (i / 128) + frame * 5 + random() % 16);
            std::string error;
            EXPECT_TRUE(encoder.encodeTileSet({noise.bounds()}, &noise, payloads, &error)) << error;
            if (!payloads.empty()) total += payloads[0].bytes.size();
        }
        return total;
    };
    const size_t low = bytesAt(200000);
    const size_t high = bytesAt(2000000);
    EXPECT_GT(high, low * 2) << "low " << low << " high " << high;
}

// The store hands out the video encoder for 30 only with GVideoCodec set and
// a grey client format.
TEST_F(VideoEncoderTest, StoreCreatesItForGreyClientsWhenAllowed) {
    const bool saved = GVideoCodec;
    GVideoCodec = true;
    EncoderStore store(nullptr, KGray8Format);
    Encoder* encoder = store.select(30);
    ASSERT_NE(encoder, nullptr);
    EXPECT_EQ(encoder->getEncoding(), 30);
    EXPECT_NE(dynamic_cast<VideoEncoder*>(encoder), nullptr);
    GVideoCodec = saved;
}

}  // namespace
}  // namespace Tavro
