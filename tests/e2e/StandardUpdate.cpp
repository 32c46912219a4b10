/*
 * Reads one FramebufferUpdate off a client and checks that its rectangles decode. The entry point
 * walks the rectangle headers in wire order, and a body has to be consumed to its exact end, since
 * the next header starts on the byte after it. A CoRRE body gets its size from its own count; a
 * JPEG body comes without one, so its markers are walked to find the end before TurboJPEG sees the
 * bytes. A failure stops the walk at once and leaves the rest of the update unread, so the client
 * is of no further use for reading.
 */
#include "tests/e2e/StandardUpdate.h"

#include "tests/support/CorreDecoder.h"

#include <turbojpeg.h>

#include <vector>

namespace Tavro::E2e {
namespace {

using testing::RfbTestClient;

constexpr size_t KMaxJpeg = 16u << 20;  // bytes of one JPEG body at most

// Returns false so that a caller can set the text and leave in a single return statement.
bool fail(std::string* why, const std::string& text) {
    *why = text;
    return false;
}

// One JPEG image of unknown length (standard mode sends encoding 21 without
// one): segments up to a scan, entropy-coded data up to the next marker that
// is no restart, and so on until the end-of-image marker. False when the
// bytes are no JPEG.
bool readJpeg(RfbTestClient& client, std::vector<uint8_t>* jpeg, std::string* why) {
    jpeg->clear();
    // A byte read is also kept, so jpeg ends up as the exact body. A full buffer fails just as a
    // lost link does, which bounds a stream that does not reach its end marker.
    auto byte = [&](uint8_t* b) {
        if (jpeg->size() >= KMaxJpeg || !client.readBytes(b, 1)) return false;
        jpeg->push_back(*b);
        return true;
    };
    // The code of the marker that follows 0xFF, fill bytes skipped.
    auto markerCode = [&](uint8_t* code) {
        *code = 0xFF;
        // Starting from 0xFF makes the loop read at least once; after a first FF, the bytes FF D9
        // give code D9.
        while (*code == 0xFF)
            if (!byte(code)) return false;
        return true;
    };
    uint8_t b = 0, code = 0;
    if (!byte(&b) || b != 0xFF || !byte(&b) || b != 0xD8) return fail(why, "JPEG: no start-of-image marker");
    if (!byte(&b) || b != 0xFF || !markerCode(&code)) return fail(why, "JPEG: no marker after start-of-image");
    for (;;) {
        // The end marker has no length field, so it is tested before two length bytes are read.
        if (code == 0xD9) return true;
        uint8_t length[2];
        if (!byte(&length[0]) || !byte(&length[1])) return fail(why, "JPEG: ends inside a segment length");
        // The length is big-endian and counts its own two bytes: 00 10 leaves a body of 14.
        const int body = (length[0] << 8 | length[1]) - 2;
        if (body < 0) return fail(why, "JPEG: segment length below 2");
        for (int i = 0; i < body; ++i)
            if (!byte(&b)) return fail(why, "JPEG: ends inside a segment");
        // Entropy-coded data follows a start of scan (DA) alone; after another segment the next
        // marker must come directly.
        if (code != 0xDA) {
            if (!byte(&b) || b != 0xFF || !markerCode(&code)) return fail(why, "JPEG: segment without a marker");
            continue;
        }
        // Entropy-coded data: 0xFF 0x00 is a data byte, 0xFF 0xD0..0xD7 a
        // restart marker; any other marker ends the scan.
        for (code = 0; code == 0 || (code >= 0xD0 && code <= 0xD7);) {
            if (!byte(&b)) return fail(why, "JPEG: ends inside the scan");
            // A plain byte leaves code at 0 and the loop goes on, as do FF 00 and a restart such
            // as FF D3. FF D9 leaves the loop with code D9, which the test at the top of the outer
            // loop then takes as the end.
            code = 0;
            if (b == 0xFF && !markerCode(&code)) return fail(why, "JPEG: ends inside the scan");
        }
    }
}

bool jpegDecodes(const std::vector<uint8_t>& jpeg, int w, int h, std::string* why) {
    tjhandle handle = tjInitDecompress();
    if (!handle) return fail(why, "JPEG: no decompressor");
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    // The size must match exactly: TurboJPEG would otherwise scale the image to the w and h asked
    // for, and a JPEG of the wrong size would pass.
    bool ok = tjDecompressHeader3(handle, jpeg.data(), (unsigned long)jpeg.size(), &width, &height, &subsampling,
                                  &colourspace) == 0 &&
              width == w && height == h;
    std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3);
    ok = ok && tjDecompress2(handle, jpeg.data(), (unsigned long)jpeg.size(), rgb.data(), w, w * 3, h, TJPF_RGB, 0) == 0;
    tjDestroy(handle);
    if (!ok) *why = "JPEG of " + std::to_string(width) + "x" + std::to_string(height) + " for a " + std::to_string(w) +
                    "x" + std::to_string(h) + " rectangle does not decode";
    return ok;
}

}  // namespace

bool readDecodableUpdate(RfbTestClient& client, const RfbTestClient::ServerInit& init, int bytesPerPixel,
                         int64_t* area, std::string* why) {
    int rects = 0;
    if (!client.readUpdateHeader(&rects)) return fail(why, "no FramebufferUpdate header");
    // One picture takes the CoRRE rectangles of the whole update; JPEG ones are decoded into a
    // buffer of their own.
    ClientPicture picture(init.width, init.height, bytesPerPixel);
    *area = 0;
    for (int i = 0; i < rects; ++i) {
        RfbTestClient::RectHeader r;
        if (!client.readRectHeader(&r)) return fail(why, "rectangle " + std::to_string(i) + ": no header");
        // Empty rectangles are refused too, so the sizes computed below are positive.
        if (r.w <= 0 || r.h <= 0 || r.x + r.w > init.width || r.y + r.h > init.height)
            return fail(why, "rectangle " + std::to_string(i) + " lies outside the screen");
        *area += int64_t(r.w) * r.h;
        if (r.encoding == 4) {
            std::vector<uint8_t> body(4);
            if (!client.readBytes(body.data(), 4)) return fail(why, "CoRRE: no count");
            const uint32_t count = uint32_t(body[0]) << 24 | uint32_t(body[1]) << 16 | uint32_t(body[2]) << 8 | body[3];
            // The cap keeps the allocation below in proportion to the rectangle: 10x10 at 4 bytes
            // per pixel allows 100 subrectangles, so at most 4 + 4 + 100 * 8 = 808 bytes.
            if (count > uint32_t(r.w * r.h)) return fail(why, "CoRRE: " + std::to_string(count) + " subrectangles");
            // The count, one background pixel, then a pixel and four bytes of place and size for
            // each subrectangle. The count stays in front because the reader below starts at
            // offset 0.
            body.resize(4 + size_t(bytesPerPixel) + size_t(count) * size_t(bytesPerPixel + 4));
            if (!client.readBytes(body.data() + 4, body.size() - 4)) return fail(why, "CoRRE: body cut short");
            WireReader wire(body, 0, false);
            if (!decodeCorre(wire, Rect::fromXYWH(r.x, r.y, r.w, r.h), picture, why)) return false;
        } else if (r.encoding == 21) {
            std::vector<uint8_t> jpeg;
            if (!readJpeg(client, &jpeg, why) || !jpegDecodes(jpeg, r.w, r.h, why)) return false;
        } else {
            return fail(why, "rectangle " + std::to_string(i) + " in encoding " + std::to_string(r.encoding));
        }
    }
    return true;
}

}  // namespace Tavro::E2e
