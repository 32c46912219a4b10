#pragma once
// A reference ZRLE (encoding 16) decoder for tests, written from the
// encoding's standard definition: u32 length, then zlib data that inflates to
// 64 x 64 tiles (raw, solid, packed palette, plain run-length, palette
// run-length) of compressed pixels. One inflate stream serves every rectangle
// of a connection, as on a real client. It shares no code with the encoder.
//
// Thread: one test thread.

#include "engine/frame/Format.h"
#include "engine/frame/Image.h"
#include "engine/frame/Rect.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include <zlib.h>

namespace Tavro {

class ZrleDecoder {
public:
    // format: the client pixel format the rectangles were encoded in.
    explicit ZrleDecoder(const Format& format);
    ~ZrleDecoder();
    ZrleDecoder(const ZrleDecoder&) = delete;
    ZrleDecoder& operator=(const ZrleDecoder&) = delete;

    // The client changed its pixel format (SetPixelFormat): later rectangles
    // are read in the new format through the same inflate stream.
    void setFormat(const Format& format);

    // Compressed pixel length in bytes: the standard's rule, with three
    // bytes chosen by the colour bits alone at every depth, as libvncclient,
    // gtk-vnc and TigerVNC's decoder choose them.
    int cpixelSize() const { return mCpixelSize; }

    // Decodes the body of one rectangle starting at data[*pos] (the length in
    // the link's byte order), writes its pixels into frame (client format,
    // rect inside it; bytes of a pixel that its CPIXEL does not carry become
    // 0) and advances *pos past the body. False with *error on malformed data:
    // bad zlib data, an unknown subencoding, a run or tile that overflows,
    // or inflated bytes left over after the last tile.
    bool decodeRect(const std::vector<uint8_t>& data, size_t* pos, bool littleEndianLink, const Rect& rect,
                    Image& frame, std::string* error);

    // The inflated bytes of the last decoded rectangle.
    const std::vector<uint8_t>& lastInflated() const { return mInflated; }
    // The subencoding byte of every tile of the last rectangle, in order.
    const std::vector<uint8_t>& lastTileKinds() const { return mKinds; }
    // The compressed bytes of the last rectangle as they came on the wire.
    const std::vector<uint8_t>& lastCompressed() const { return mCompressed; }

private:
    bool inflateBody(std::string* error);
    bool decodeTile(size_t* at, uint8_t* origin, size_t stride, int tw, int th, std::string* error);
    bool readCpixel(size_t* at, uint32_t* cpixel);
    void storePixel(uint8_t* dst, uint32_t cpixel) const;

    Format mFormat;
    int mBytesPerPixel = 0;
    int mCpixelSize = 0;
    int mCpixelFirst = 0;  // stored byte of a pixel where the CPIXEL's bytes start
    z_stream mInflate{};
    bool mStarted = false;
    std::vector<uint8_t> mCompressed;
    std::vector<uint8_t> mInflated;
    std::vector<uint8_t> mKinds;
};

}  // namespace Tavro
