#pragma once
// The encoders of one client session: decides which encodings the client's
// pixel format allows, creates each encoder on first use, keeps it for the
// session, and shares one pixel-format converter between them.
//
// Thread: the owning session's thread only, like its encoders.

#include "engine/frame/Encoder.h"
#include "engine/frame/Format.h"
#include "engine/protocol/RfbNumbers.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace Tavro {

class IBuffer;

class EncoderStore {
public:
    // The JPEG quality of a new store; the session replaces it at once with
    // GJPGQuality when that is above 0.
    static constexpr int32_t KDefaultJpegQuality = 75;

    // out: the session's output buffer (not owned), handed to every encoder.
    EncoderStore(IBuffer* out, const Format& clientFormat);
    EncoderStore(const EncoderStore&) = delete;
    EncoderStore& operator=(const EncoderStore&) = delete;
    // Destroys every encoder, then the shared converter.
    virtual ~EncoderStore();

    // What the client's format needs for an encoding of the store.
    // WholeCompactPixels: not 16 bits per pixel while the advertised format
    // (Color::advertisedFormat) has a green maximum of 31 or less. libvncclient
    // then reads a 16-bit client's ZRLE compact pixels one byte apart (two
    // bytes each, the second the next pixel's first), and other decoders read
    // them two bytes apart as the standard says: no ZRLE bytes decode alike
    // in both, so such a client gets its next encoding.
    enum class Needs : uint8_t { Nothing, TrueColour24, Grey, GreyAndVideoCodec, WholeCompactPixels };
    struct Candidate {
        int32_t encoding;
        Needs needs;
    };
    // The rectangle encodings a session may choose, each once, with what it
    // needs: always raw, CoRRE, Hextile, Zlib and ZlibHex; ZRLE unless the
    // client's compact pixels would be read apart (above); JPEG for true
    // colour of at least 24 bits per pixel; grey tiles for a grey format;
    // video for a grey format while GVideoCodec is set; under a forced colour
    // depth (GForcePixelFormat) no JPEG, grey tiles or video. supports() reads
    // this table and that option alone, and the session's choice of encoding
    // reads supports().
    static constexpr Candidate KCandidates[] = {
        {Rfb::KRaw, Needs::Nothing},
        {Rfb::KCorre, Needs::Nothing},
        {Rfb::KHextile, Needs::Nothing},
        {Rfb::KZlib, Needs::Nothing},
        {Rfb::KZlibHex, Needs::Nothing},
        {Rfb::KZrle, Needs::WholeCompactPixels},
        {Rfb::KJpeg, Needs::TrueColour24},
        {Rfb::KGray, Needs::Grey},
        {Rfb::KVideo, Needs::GreyAndVideoCodec},
    };

    // Whether the encoding is one of KCandidates and the client's format
    // meets what it needs; false for every other number.
    bool supports(int encoding) const;

    // The encoder of the encoding (0, raw, in place of one supports()
    // rejects), created on first use and kept. It becomes current. Returns
    // null, with *error set and current unchanged, when this build has no
    // encoder for the number; the session then selects raw.
    Encoder* select(int encoding, std::string* error = nullptr);

    // Destroys the kept encoder of the encoding, if any, so that the next
    // select() creates it afresh; current becomes null when it was that one.
    void discard(int encoding);

    // Stores quality unclamped for encoders created later. An existing
    // JPEG encoder gets it clamped to 1..100 at once; an existing grey tile
    // encoder keeps the quality it was created with.
    void setJPEGQuality(int32_t quality);

    // The client's new (admitted) pixel format: used by supports() and copied
    // into every encoder already created; the shared converter follows it on
    // the next conversion. Encoders are not rebuilt.
    void setClientFormat(const Format& format);

    // Clamps a JPEG quality to 1..100.
    static int32_t clampJpegQuality(int32_t quality);

    IBuffer* out = nullptr;                            // handed to every encoder
    Format clientFormat;                               // handed to every encoder; decides supports()
    std::map<int, std::unique_ptr<Encoder>> encoders;  // one encoder per encoding number
    Encoder* current = nullptr;                        // the encoder of the last successful select()
    int32_t jpegQuality = KDefaultJpegQuality;         // for the JPEG and grey tile encoders
    SharedConversion conversion;                       // what every encoder's `shared` points to

protected:
    // Makes the encoder of a supported encoding number, or null when this
    // build has none. setup carries out, the client format, the shared
    // conversion state and the quality the encoding takes.
    virtual std::unique_ptr<Encoder> createEncoder(int encoding, const EncoderSetup& setup);
};

}  // namespace Tavro
