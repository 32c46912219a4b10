#pragma once
// Client-side reference decoders for the Hextile (5) and ZlibHex (8)
// encodings, written from the encodings' definitions and independent of the
// encoders. They are strict: a tile that relies on a background or
// foreground the client does not hold (none yet in this rectangle, or the
// previous tile was raw, or, for the foreground, had coloured subrectangles),
// a subrectangle outside its tile, unknown subencoding bits, a compressed
// tile that does not inflate to exactly one tile, or a rectangle that ends
// early all fail the decode.
//
// ZlibHex keeps two inflate streams (raw tiles, hextile bodies) for the
// decoder's life, as a client keeps them for its connection.
//
// Thread: one test thread.

#include "tests/support/ClientPicture.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include <zlib.h>

namespace Tavro {

class HextileDecoder {
public:
    // Tiles seen since construction, by how they were sent.
    struct Stats {
        int rawTiles = 0;       // subencoding 1
        int zlibRawTiles = 0;   // subencoding 32
        int zlibHexTiles = 0;   // bit 64 with hextile bits
        int plainHexTiles = 0;  // hextile bits, uncompressed
        int solidTiles = 0;     // no subrectangles
        int backgroundsSent = 0;
        int foregroundsSent = 0;
    };

    // zlibHex: accept the compressed forms of encoding 8.
    explicit HextileDecoder(bool zlibHex);
    ~HextileDecoder();
    HextileDecoder(const HextileDecoder&) = delete;
    HextileDecoder& operator=(const HextileDecoder&) = delete;

    // Decodes one rectangle body at (x, y) of w x h into the picture, reading
    // from data[0..size). Lengths of compressed tiles are read in the link's
    // byte order. Returns the bytes consumed, or -1 with *error.
    long decodeBody(const uint8_t* data, size_t size, int x, int y, int w, int h, bool littleEndianLink,
                    ClientPicture& picture, std::string* error);

    // Decodes a run of framebuffer-update rectangles as the session writes
    // them: header (u16 x, y, width, height and s32 encoding, link byte
    // order) then the body; every header must name this decoder's encoding.
    // Returns the number of rectangles, or -1 with *error; the data must end
    // exactly after the last body.
    int decodeRects(const std::vector<uint8_t>& data, bool littleEndianLink, ClientPicture& picture,
                    std::string* error);

    const Stats& stats() const { return mStats; }

private:
    bool inflateTile(int stream, const uint8_t* data, size_t size, std::vector<uint8_t>& out,
                     std::string* error);

    bool mZlibHex;
    z_stream mInflate[2];
    bool mStarted[2] = {false, false};
    std::vector<uint8_t> mInflated;
    Stats mStats;
};

}  // namespace Tavro
