#pragma once
// Encoding 21: each rectangle as one baseline JPEG. Compresses straight from
// the captured frame when libjpeg reads its layout natively (BGRX or RGBX),
// converts per pixel otherwise, and sends a grey JPEG in the tablet's own
// mode when the client shows grey only. In that mode an unsigned 32-bit
// length (link byte order) precedes each JPEG; otherwise the JPEG's own end
// marker closes the body.
//
// Thread: the owning session's thread only. The grey and RGB scratch planes
// are per thread and shared by every JPEG encoder running on that thread.

#include "engine/frame/Encoder.h"
#include "engine/frame/JpegCompressor.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Tavro {

// Reports once per process that a slow conversion path is in use: one flag
// for labels starting with 'h' (the tiled encoder's), one for all others.
// Safe from any thread.
void reportGenericConversion(const Format& format, const char* label);

class JPGEncoder : public Encoder {
public:
    // quality is kept as asked; the compressor takes it clamped to 1..100.
    explicit JPGEncoder(const EncoderSetup& setup);

    int getEncoding() const override;

    // Writes one JPEG of rect (frame coordinates of image, the captured frame).
    // False with nothing written for an empty rect, an image of fewer than 16
    // or exactly 18 bits a pixel, a rect outside the image, or a failed
    // compression (which also prints a line on standard error).
    bool encodeRect(const Rect& rect, const Image* image, std::string* error) override;

    bool usesNativeFormat() const override;

    // Keeps quality and hands it clamped to 1..100 to the compressor.
    void setQuality(int32_t quality) override;

    int32_t quality() const { return mQuality; }
    const JpegCompressor& compressor() const { return mCompressor; }

protected:
    // How compressPixels treats the rectangle once the grey test is done.
    struct PathChoice {
        const char* greyLabel;  // slow grey conversion report label
        const char* rgbLabel;   // slow RGB conversion report label
        int nativeHSamp;        // luma sampling of the native BGRX/RGBX path
        int nativeVSamp;
    };

    // True when the grey path applies for this client format (tablet mode
    // and a grey-only client or the full mono effect).
    static bool wantsGrey(const Format& clientFormat);

    // Compresses rect of image with the compressor's current quality, by the
    // grey, native or generic path; grayData and rgbData are the caller's
    // scratch planes. rect must lie inside image. Thread: any, as long as the
    // compressor and the scratch planes belong to the calling thread.
    static bool compressPixels(JpegCompressor& compressor, const Rect& rect, const Image& image,
                               const Format& clientFormat, const PathChoice& choice,
                               std::vector<uint8_t>& grayData, std::vector<uint8_t>& rgbData);

    // Writes one JPEG body (length first in the tablet's own mode). False when
    // the output refused bytes.
    bool writeJpeg(const uint8_t* bytes, size_t length, std::string* error);

    // True for images the JPEG encoders can read: 16 bits a pixel or more, not 18.
    static bool usableDepth(const Image& image);

    JpegCompressor mCompressor;  // the session thread's compressor
    int32_t mQuality = 75;       // as asked (1..100 once the store has set it)
};

}  // namespace Tavro
