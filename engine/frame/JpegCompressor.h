#pragma once
// One reusable baseline JPEG compressor writing to memory through libjpeg.
// The output buffer and the row table persist from one image to the next and
// only grow; every library failure becomes a false result, never an exit.
//
// Threads: one compressor per compressing thread; never used by two threads at
// once. The encode pool gives each of its threads its own.

#include <cstddef>
#include <cstdint>
#include <vector>

struct jpeg_compress_struct;

namespace Tavro {

class JpegCompressor {
public:
    // Layout of the rows handed to runCompress.
    enum Source {
        BGRX = 0,  // 4 bytes a pixel: blue, green, red, unused
        RGBX = 1,  // 4 bytes a pixel: red, green, blue, unused
        RGB = 2,   // 3 bytes a pixel
        Gray = 3,  // 1 byte a pixel
    };

    JpegCompressor();
    ~JpegCompressor();
    JpegCompressor(const JpegCompressor&) = delete;
    JpegCompressor& operator=(const JpegCompressor&) = delete;

    // Compresses the rows that the first height entries of rows point to, each
    // width pixels of the given layout. hSamp x vSamp is the luma sampling:
    // 1x1 gives 4:4:4, 2x1 4:2:2, 2x2 4:2:0 (chroma is always 1x1). On true the
    // first length bytes of buffer hold the JPEG until the next compression on
    // this compressor; on false the compression object is aborted and ready
    // for the next call, and nothing is printed.
    bool runCompress(int width, int height, Source source, int hSamp, int vSamp);

    // Compresses an 8-bit grey plane whose row r starts at pixels + r * stride;
    // a stride of 0 or less means width. False at once for an empty size.
    bool compressGray(const uint8_t* pixels, int width, int height, int stride);

    // True when the libjpeg compression object exists.
    bool ready() const { return mCinfo != nullptr; }

    uint8_t* buffer = nullptr;  // output bytes; malloc'd, grown in 64 KiB steps, never shrunk
    size_t capacity = 0;        // bytes allocated in buffer
    size_t length = 0;          // bytes of the last finished JPEG
    int32_t quality = 75;       // JPEG quality; callers store 1..100 before compressing
    // Row pointers of the image to compress; callers fill the first height
    // entries, growing it first for images taller than its size. Holds 1024
    // (null) entries from construction and never shrinks.
    std::vector<const uint8_t*> rows;

    // The step by which the output buffer grows, in bytes.
    static constexpr size_t KBufferStep = 65536;

    struct Managers;  // libjpeg's error and destination managers, with back pointers

private:
    jpeg_compress_struct* mCinfo = nullptr;  // owned
    Managers* mManagers = nullptr;           // owned
};

}  // namespace Tavro
