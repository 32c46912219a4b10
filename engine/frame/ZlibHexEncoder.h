#pragma once
// Encoding 8, ZlibHex: the Hextile tiles of HextileEncoder, with raw tiles
// deflated through stream 0 and hextile tile bodies longer than 16 bytes
// through stream 1, each compressed tile followed by its 16-bit length. The
// client keeps one inflate stream for each, so both streams live as long as
// the encoder and are never reset; every compressed tile ends with a sync
// flush so the client can inflate it completely.
//
// Thread: the owning session's thread only; no locks.

#include "engine/frame/DeflateStream.h"
#include "engine/frame/Encoder.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Tavro {

class ZlibHexEncoder : public Encoder {
public:
    // Subencoding bits added to those of Hextile.
    static constexpr uint8_t KZlibRaw = 32;  // u16 length + stream 0 bytes: the raw pixels
    static constexpr uint8_t KZlibHex = 64;  // u16 length + stream 1 bytes: the tile body
    // Hextile bodies of this many bytes or fewer are sent uncompressed.
    static constexpr int KMaxPlainBody = 16;

    // What compressWithStream achieved.
    enum class Compression {
        Compressed,  // the output holds the tile's compressed bytes
        NotStarted,  // the stream could not be started: send the tile uncompressed
        Failed,      // the stream broke after the client began to inflate it
    };

    explicit ZlibHexEncoder(const EncoderSetup& setup);

    int getEncoding() const override;

    // Writes the piece's tiles (see the class comment). An empty piece writes
    // nothing and succeeds. A stream that cannot be started sends its tile
    // uncompressed and is tried again on its next tile. On false *error says
    // why: the converter refused the client format or the piece lies outside
    // the image (nothing written), a deflate call failed (the client's
    // inflate stream can no longer follow, so the session must end), or the
    // output refused bytes.
    bool encodeRect(const Rect& rect, const Image* image, std::string* error) override;

    // The pieces of HextileEncoder::splitPieces.
    void splitRect(const Rect& rect, std::vector<Rect>& pieces) const override;

    // Deflates `length` bytes through stream 0 or 1 with a sync flush,
    // starting the stream on first use, and leaves exactly the bytes
    // produced in `output`: every byte of the input, none held back in the
    // stream. NotStarted leaves the stream unstarted for a later retry;
    // Failed sets *error.
    Compression compressWithStream(int stream, const uint8_t* data, int length, std::vector<uint8_t>& output,
                                   std::string* error);

protected:
    // zlib calls on stream 0 or 1, virtual so that tests can make them fail.
    virtual int startStream(int stream);               // deflateInit, default level
    virtual int deflateStream(int stream, int flush);  // deflate

    DeflateStream mStreams[2];  // 0: raw tiles, 1: hextile bodies

private:
    template <typename T>
    bool writeTiles(const Image& converted, const Rect& rect, int bytesPerPixel, std::string* error);

    std::vector<uint8_t> mTileBody;    // the current tile's bytes after its subencoding byte
    std::vector<uint8_t> mCompressed;  // the last compression's output
};

}  // namespace Tavro
