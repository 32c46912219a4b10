#pragma once
// A client's reading of FramebufferUpdates, written from the wire layouts
// alone: the update mark (-350) with its flags, update id and eight check
// records, named tiles (22 with id and body, 23 with id alone) and the
// bodies of the other rectangle kinds a session writes. Test thread only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Tavro {

struct MarkCheck {
    uint16_t x = 0, y = 0, width = 0, height = 0;
    uint32_t digest = 0;
    bool empty() const { return x == 0 && y == 0 && width == 0 && height == 0 && digest == 0; }
};

struct UpdateMarkRecord {
    uint16_t flags = 0;
    uint32_t updateId = 0;
    std::array<MarkCheck, 8> checks{};
    // Records before the first empty one.
    int filled() const;
};

struct DecodedRect {
    int32_t x = 0, y = 0, w = 0, h = 0;
    int32_t encoding = 0;
    uint64_t tileId = 0;          // 22 and 23
    int32_t tileEncoding = 0;     // 22: the encoding of the tile's body (the reader's jpeg setting)
    std::vector<uint8_t> body;    // the body after the header (22: after the id)
};

struct DecodedUpdate {
    std::vector<DecodedRect> rects;
    // The update's mark, when it carries one.
    const DecodedRect* mark() const;
    int count(int32_t encoding) const;
};

class UpdateStreamReader {
public:
    struct Settings {
        bool littleEndian = false;  // the link's byte order
        int bytesPerPixel = 4;      // raw and cursor pixels
        // Own-client mode: JPEG bodies and tile-set payloads carry a uint32
        // byte count first; otherwise a JPEG body ends at its end marker.
        bool lengthPrefixed = false;
    };
    explicit UpdateStreamReader(Settings settings) : mSettings(settings) {}

    // Reads every update in bytes[from..end). False, with *why, on a
    // malformed stream or an encoding it does not know.
    bool readAll(const std::vector<uint8_t>& bytes, size_t from, std::vector<DecodedUpdate>& updates,
                 std::string* why) const;

    // Decodes the 102-byte body of an update mark.
    bool decodeMark(const std::vector<uint8_t>& body, UpdateMarkRecord* out) const;

    uint32_t integer(const uint8_t* p, int width) const;

private:
    Settings mSettings;
};

}  // namespace Tavro
