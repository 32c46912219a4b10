/*
 * Decodes PPM and BMP files into images and checks a captured frame against a rendered test
 * pattern. Both readers load the whole file into memory, validate its header, then store pixels as
 * B, G, R, A with alpha 255. The match functions share one comparison, which finds the frame's
 * phase, renders the pattern at that phase and counts differing pixels; they differ in how they
 * alter the rendered pixel first. Failures return false and put a text in the error string if the
 * caller passed one, while the match result must not be null.
 */
#include "tests/e2e/PeerImages.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace Tavro::E2e {

namespace {

// Bounds both sides, so the largest 32-bit image is 16384 * 16384 * 4 = 2^30 bytes.
constexpr int32_t KMaxSide = 16384;

// Only a failed open is reported here. An empty file succeeds with no bytes and is left to the
// callers' header checks.
bool readFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error,
              const char* operation) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) *error = std::string(operation) + ": cannot open " + path;
        return false;
    }
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Built byte by byte, so neither host byte order nor alignment matters. The casts come before the
// shifts because p[3] << 24 could otherwise reach the sign bit of an int.
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t le16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

// Takes red first but stores blue first, the byte order the comparison and valueAt rely on.
void setPixel(Image* image, int32_t x, int32_t y, uint8_t r, uint8_t g, uint8_t b) {
    uint8_t* p = image->pixel(x, y);
    p[0] = b;
    p[1] = g;
    p[2] = r;
    p[3] = 255;
}

// Bytes 10 20 30 (hex, B G R) become FF302010; the pixel's own alpha is ignored.
uint32_t valueAt(const uint8_t* p) {
    return 0xFF000000u | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%06X", v & 0xFFFFFFu);
    return text;
}

}  // namespace

bool readPpm(const std::string& path, Image* out, std::string* error) {
    std::vector<uint8_t> bytes;
    if (!readFile(path, &bytes, error, "read ppm")) return false;
    // Header: "P6", width, height, maximum, each after white space, then one
    // white-space byte before the pixels.
    size_t at = 0;
    // Successive calls walk the header through the shared position. A word ends at the white space
    // after it, which stays unread.
    auto token = [&](std::string* word) {
        while (at < bytes.size() && std::isspace(bytes[at]))
            ++at;
        word->clear();
        while (at < bytes.size() && !std::isspace(bytes[at]))
            word->push_back(char(bytes[at++]));
        return !word->empty();
    };
    std::string magic, w, h, max;
    if (!token(&magic) || magic != "P6" || !token(&w) || !token(&h) || !token(&max) || max != "255") {
        if (error) *error = "read ppm: " + path + " is not a binary 8-bit PPM";
        return false;
    }
    // Steps over exactly one byte: pixel data may begin with a value that counts as white space,
    // such as 0x20, and skipping more would shift the image.
    ++at;
    // A word that is not a number gives 0, which the range check rejects.
    const int32_t width = std::atoi(w.c_str());
    const int32_t height = std::atoi(h.c_str());
    if (width < 1 || height < 1 || width > KMaxSide || height > KMaxSide ||
        bytes.size() - at < size_t(width) * size_t(height) * 3) {
        if (error) *error = "read ppm: " + path + " has a bad size or is truncated";
        return false;
    }
    out->setProperties(Size{width, height}, KCaptureFormat);
    const uint8_t* src = bytes.data() + at;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x, src += 3)
            setPixel(out, x, y, src[0], src[1], src[2]);
    }
    return true;
}

bool readBmp(const std::string& path, Image* out, std::string* error) {
    std::vector<uint8_t> bytes;
    if (!readFile(path, &bytes, error, "read bmp")) return false;
    // 54 bytes are the 14-byte file header and the 40-byte info header, so the fixed-offset reads
    // below stay inside the buffer.
    if (bytes.size() < 54 || bytes[0] != 'B' || bytes[1] != 'M') {
        if (error) *error = "read bmp: " + path + " is not a BMP";
        return false;
    }
    const uint32_t offset = le32(&bytes[10]);
    const int32_t width = int32_t(le32(&bytes[18]));
    const int32_t rawHeight = int32_t(le32(&bytes[22]));
    const uint16_t bpp = le16(&bytes[28]);
    const uint32_t compression = le32(&bytes[30]);
    // A negative height marks rows stored from the top; otherwise the bottom row comes first.
    const bool topDown = rawHeight < 0;
    const int32_t height = topDown ? -rawHeight : rawHeight;
    // Compression 3 brings channel masks, which are not read: pixels are taken as B, G, R and a
    // fourth byte.
    const bool plain = compression == 0 || (compression == 3 && bpp == 32);
    if (!plain || (bpp != 24 && bpp != 32) || width < 1 || height < 1 || width > KMaxSide ||
        height > KMaxSide) {
        if (error) *error = "read bmp: " + path + " is not an uncompressed 24/32-bit BMP";
        return false;
    }
    // Rows are padded to a multiple of 4 bytes: 5 pixels at 24 bits are 15 bytes, and (15 + 3) &
    // ~3 gives 16.
    const size_t rowBytes = (size_t(width) * (bpp / 8) + 3) & ~size_t(3);
    // The offset is tested first so that the unsigned subtraction cannot wrap.
    if (offset > bytes.size() || bytes.size() - offset < rowBytes * size_t(height)) {
        if (error) *error = "read bmp: " + path + " is truncated";
        return false;
    }
    out->setProperties(Size{width, height}, KCaptureFormat);
    for (int32_t y = 0; y < height; ++y) {
        const int32_t fileRow = topDown ? y : height - 1 - y;
        const uint8_t* src = bytes.data() + offset + size_t(fileRow) * rowBytes;
        for (int32_t x = 0; x < width; ++x, src += bpp / 8)
            setPixel(out, x, y, src[2], src[1], src[0]);
    }
    return true;
}

namespace {

// Finds the frame's phase and compares every pixel with the pattern of that
// phase after expect(index, bytes) has turned the pattern's pixel (bytes B, G,
// R, A) into what the frame should hold; a channel may differ by tolerance.
template <typename Expect>
bool compareWithPattern(TestPattern& pattern, const Image& frame, int32_t tolerance, const Expect& expect,
                        PatternMatch* out, std::string* error) {
    *out = PatternMatch{};
    const Size size = pattern.size();
    if (!(frame.size == size)) {
        if (error) {
            *error = "match pattern: frame is " + std::to_string(frame.size.width) + "x" +
                     std::to_string(frame.size.height) + ", the pattern " + std::to_string(size.width) + "x" +
                     std::to_string(size.height);
        }
        return false;
    }
    out->phase = pattern.phaseOf(frame);
    if (out->phase < 0) {
        if (error) *error = "match pattern: the frame shows no single phase of the pattern";
        return false;
    }
    // Tightly packed scratch copy, four bytes a pixel; expect rewrites it in place and the frame
    // stays untouched.
    std::vector<uint8_t> expected(size_t(size.width) * size_t(size.height) * 4);
    pattern.render(uint32_t(out->phase), expected.data());
    for (int32_t y = 0; y < size.height; ++y) {
        for (int32_t x = 0; x < size.width; ++x) {
            const size_t index = size_t(y) * size_t(size.width) + size_t(x);
            uint8_t* want = expected.data() + index * 4;
            expect(index, want);
            const uint8_t* got = frame.pixel(x, y);
            int32_t worst = 0;
            // Compares the three colour channels; alpha is left out.
            for (int c = 0; c < 3; ++c)
                worst = std::max(worst, std::abs(int32_t(want[c]) - int32_t(got[c])));
            // Updated before the tolerance test, so a matching frame also reports its error: with
            // tolerance 2 and a largest difference of 1, the match succeeds with maxError 1.
            out->maxError = std::max(out->maxError, worst);
            if (worst <= tolerance) continue;
            // Only the first mismatch in row order records its position and values; later ones
            // just raise the count.
            if (out->mismatches++ == 0) {
                out->firstX = x;
                out->firstY = y;
                out->expected = valueAt(want);
                out->received = valueAt(got);
            }
        }
    }
    if (out->mismatches == 0) return true;
    if (error) {
        std::ostringstream text;
        text << "match pattern: " << out->mismatches << " pixels off at phase " << out->phase
             << ", first at (" << out->firstX << "," << out->firstY << ") expected " << hex(out->expected)
             << " received " << hex(out->received) << ", largest channel error " << out->maxError;
        *error = text.str();
    }
    return false;
}

int32_t bitLength(int32_t v) {
    int32_t n = 0;
    for (; v > 0; v >>= 1)
        ++n;
    return n;
}

// Accepts 2^n - 1 only: 31 & 32 is 0, but 30 & 31 is 30. This keeps the divisor in reducedChannel
// above zero and its shift within 0 to 7.
bool validMaximum(int32_t max) {
    return max >= 1 && max <= 255 && (max & (max + 1)) == 0;
}

}  // namespace

bool matchPattern(TestPattern& pattern, const Image& frame, int32_t tolerance, PatternMatch* out,
                  std::string* error) {
    return compareWithPattern(
        pattern, frame, tolerance, [](size_t, uint8_t*) {}, out, error);
}

// Reduces to 0..max, then expands back to 0..255 with rounding. For c = 200 and max = 31, TopBits
// gives 200 >> 3 = 25, then 6390 / 31 = 206; Rounded gives 6327 / 255 = 24, then 6135 / 31 = 197.
uint8_t reducedChannel(uint8_t c, int32_t max, Reduction rule) {
    const int32_t v = rule == Reduction::TopBits ? c >> (8 - bitLength(max)) : (c * max + 127) / 255;
    return uint8_t((v * 255 + max / 2) / max);
}

// The rules are in row order, one per pixel, so a single frame may mix both reductions.
bool matchReducedPattern(TestPattern& pattern, const Image& frame, const ChannelMaxima& maxima,
                         const std::vector<Reduction>& rules, PatternMatch* out, std::string* error) {
    *out = PatternMatch{};
    const Size size = pattern.size();
    if (!validMaximum(maxima.red) || !validMaximum(maxima.green) || !validMaximum(maxima.blue) ||
        rules.size() != size_t(size.width) * size_t(size.height)) {
        if (error) *error = "match reduced pattern: maxima not 2^n - 1, or not one rule per pixel";
        return false;
    }
    // Per rule, per channel in byte order B, G, R: every 0..255 input.
    uint8_t table[2][3][256];
    // Blue first, to match the byte order of the rendered pixels.
    const int32_t maxOf[3] = {maxima.blue, maxima.green, maxima.red};
    // The rule's integer value is the table index, so the two enumerators must stay 0 and 1.
    for (const Reduction rule : {Reduction::Rounded, Reduction::TopBits}) {
        for (int c = 0; c < 3; ++c) {
            for (int v = 0; v < 256; ++v)
                table[int(rule)][c][v] = reducedChannel(uint8_t(v), maxOf[c], rule);
        }
    }
    // Tolerance is 0 because the table predicts the exact value of each channel.
    return compareWithPattern(
        pattern, frame, 0,
        [&](size_t index, uint8_t* want) {
            const auto& t = table[int(rules[index])];
            for (int c = 0; c < 3; ++c)
                want[c] = t[c][want[c]];
        },
        out, error);
}

bool matchPatternBy(TestPattern& pattern, const Image& frame,
                    const std::function<void(int32_t x, int32_t y, uint8_t* bgra)>& expect, PatternMatch* out,
                    std::string* error) {
    const size_t width = size_t(pattern.size().width);
    // Turns the row-order index back into coordinates: at width 320, index 645 is x = 5, y = 2.
    // The callback edits the expected pixel in place, and the frame must then equal it exactly.
    return compareWithPattern(
        pattern, frame, 0,
        [&](size_t index, uint8_t* want) { expect(int32_t(index % width), int32_t(index / width), want); },
        out, error);
}

}  // namespace Tavro::E2e
