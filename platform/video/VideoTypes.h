#pragma once
// Values shared by the video stand-ins: status codes, media times, four-char
// codes. Plain values, usable from any thread.

#include <cstdint>

namespace platform::video {

// 0 on success; a negative code names the failure.
using Status = int32_t;

constexpr Status KNoError = 0;
constexpr Status KParameterError = -7001;        // a null or out-of-range argument
constexpr Status KAllocationError = -7002;       // memory or a codec instance could not be had
constexpr Status KInvalidSessionError = -7003;   // the session was invalidated
constexpr Status KEncoderError = -7004;          // the codec refused the frame or its settings
constexpr Status KPropertyNotSupported = -7005;  // unknown key or a value of the wrong kind

constexpr uint32_t fourCC(char a, char b, char c, char d) {
    return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) | (uint32_t(uint8_t(c)) << 8) |
           uint32_t(uint8_t(d));
}

// Codec of a compression session.
constexpr uint32_t KCodecTypeH264 = fourCC('a', 'v', 'c', '1');

// 8-bit luma plane then one interleaved Cb/Cr plane at half width and half
// height (4:2:0), full range 0..255.
constexpr uint32_t KPixelFormat420YpCbCr8BiPlanarFullRange = fourCC('4', '2', '0', 'f');

// A rational time: value / timescale seconds. An invalid time means "none"
// (for completeFrames: every pending frame).
struct MediaTime {
    int64_t value = 0;
    int32_t timescale = 0;
    bool valid = false;

    static constexpr MediaTime make(int64_t value, int32_t timescale) {
        return MediaTime{value, timescale, timescale > 0};
    }
    static constexpr MediaTime invalid() { return MediaTime{}; }
    // Milliseconds, rounded down; 0 for an invalid time.
    int64_t milliseconds() const { return valid ? value * 1000 / timescale : 0; }
    // value / timescale compared exactly.
    bool lessOrEqual(const MediaTime& other) const {
        return value * int64_t(other.timescale) <= other.value * int64_t(timescale);
    }
};

}  // namespace platform::video
