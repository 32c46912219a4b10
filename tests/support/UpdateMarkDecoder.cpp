// Reads FramebufferUpdates as a client does; see UpdateMarkDecoder.h.
#include "tests/support/UpdateMarkDecoder.h"

namespace Tavro {
namespace {

constexpr size_t KMarkBodyBytes = 2 + 4 + 8 * 12;

}  // namespace

int UpdateMarkRecord::filled() const {
    int n = 0;
    while (n < int(checks.size()) && !checks[size_t(n)].empty()) ++n;
    return n;
}

const DecodedRect* DecodedUpdate::mark() const {
    for (const DecodedRect& r : rects)
        if (r.encoding == -350) return &r;
    return nullptr;
}

int DecodedUpdate::count(int32_t encoding) const {
    int n = 0;
    for (const DecodedRect& r : rects) n += r.encoding == encoding ? 1 : 0;
    return n;
}

uint32_t UpdateStreamReader::integer(const uint8_t* p, int width) const {
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) {
        const int shift = mSettings.littleEndian ? 8 * i : 8 * (width - 1 - i);
        v |= uint32_t(p[i]) << shift;
    }
    return v;
}

bool UpdateStreamReader::decodeMark(const std::vector<uint8_t>& body, UpdateMarkRecord* out) const {
    if (body.size() != KMarkBodyBytes) return false;
    const uint8_t* p = body.data();
    out->flags = uint16_t(integer(p, 2));
    out->updateId = integer(p + 2, 4);
    for (size_t i = 0; i < out->checks.size(); ++i) {
        const uint8_t* c = p + 6 + 12 * i;
        out->checks[i] = MarkCheck{uint16_t(integer(c, 2)), uint16_t(integer(c + 2, 2)), uint16_t(integer(c + 4, 2)),
                                   uint16_t(integer(c + 6, 2)), integer(c + 8, 4)};
    }
    return true;
}

bool UpdateStreamReader::readAll(const std::vector<uint8_t>& bytes, size_t from, std::vector<DecodedUpdate>& updates,
                                 std::string* why) const {
    size_t pos = from;
    auto fail = [&](const std::string& text) {
        if (why) *why = text + " at byte " + std::to_string(pos);
        return false;
    };
    auto need = [&](size_t n) { return pos + n <= bytes.size(); };
    auto take = [&](int width) {
        const uint32_t v = integer(bytes.data() + pos, width);
        pos += size_t(width);
        return v;
    };
    // A JPEG body: counted, or up to and including its end marker.
    auto jpegSize = [&](size_t at, size_t* size) {
        if (mSettings.lengthPrefixed) {
            if (at + 4 > bytes.size()) return false;
            *size = 4 + integer(bytes.data() + at, 4);
            return at + *size <= bytes.size();
        }
        for (size_t i = at + 2; i + 1 < bytes.size(); ++i) {
            if (bytes[i] == 0xFF && bytes[i + 1] == 0xD9) {
                *size = i + 2 - at;
                return true;
            }
        }
        return false;
    };
    while (pos < bytes.size()) {
        if (!need(4)) return fail("short update header");
        if (take(1) != 0) return fail("message type is not 0");
        take(1);
        const uint32_t count = take(2);
        DecodedUpdate update;
        for (uint32_t i = 0; i < count; ++i) {
            if (!need(12)) return fail("short rectangle header");
            DecodedRect r;
            r.x = int32_t(take(2));
            r.y = int32_t(take(2));
            r.w = int32_t(take(2));
            r.h = int32_t(take(2));
            r.encoding = int32_t(take(4));
            const long long px = (long long)r.w * r.h;
            size_t size = 0;
            bool known = true;
            switch (r.encoding) {
            case 0: size = size_t(px) * size_t(mSettings.bytesPerPixel); break;
            case 1: size = 4; break;
            case -222: size = 12; break;
            case -223: case -232: case -351: size = 0; break;
            case -350: size = KMarkBodyBytes; break;
            case -239: size = size_t(px) * size_t(mSettings.bytesPerPixel) + size_t((r.w + 7) / 8) * size_t(r.h); break;
            case -314: size = 4 + size_t(px) * 4; break;
            case 21: known = jpegSize(pos, &size); break;
            case 25: case 26: case 27: case 28:
                if (!mSettings.lengthPrefixed) return fail("tile payload without its byte count");
                known = need(4);
                if (known) size = 4 + integer(bytes.data() + pos, 4);
                break;
            case 22: case 23: {
                if (!need(8)) return fail("short tile id");
                const uint32_t first = take(4), second = take(4);
                r.tileId = mSettings.littleEndian ? (uint64_t(second) << 32 | first) : (uint64_t(first) << 32 | second);
                if (r.encoding == 22) {
                    r.tileEncoding = 21;
                    known = jpegSize(pos, &size);
                }
                break;
            }
            default: return fail("unknown encoding " + std::to_string(r.encoding));
            }
            if (!known || !need(size)) return fail("body runs past the end");
            r.body.assign(bytes.begin() + long(pos), bytes.begin() + long(pos + size));
            pos += size;
            update.rects.push_back(std::move(r));
        }
        updates.push_back(std::move(update));
    }
    return true;
}

}  // namespace Tavro
