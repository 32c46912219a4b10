#pragma once
// Client messages for the randomised tests and the soak bench: a builder
// for client bytes in either byte order, the message types a session reads
// with how often each is drawn, and a generator of well-formed messages of
// every type (hostile pixel formats, huge counts and lengths among them),
// plus handshakes a client might send, some of them damaged.
//
// Thread: a generator belongs to the thread that draws from its FuzzRandom.
#include "tests/support/FuzzSeed.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

namespace Tavro::testing {

// The screen the messages' coordinates and requests aim at, in pixels.
struct MessageScreen {
    int32_t width = 0;
    int32_t height = 0;
};

// Bytes a client sends. Integers follow the chosen byte order, as the
// session's link reads them.
class ClientBytes {
public:
    explicit ClientBytes(bool littleEndian = false) : mLittle(littleEndian) {}
    ClientBytes& u8(uint32_t v) {
        mBytes.push_back(uint8_t(v));
        return *this;
    }
    ClientBytes& u16(uint32_t v) { return put(v, 2); }
    ClientBytes& u32(uint32_t v) { return put(v, 4); }
    ClientBytes& s32(int32_t v) { return put(uint32_t(v), 4); }
    ClientBytes& raw(const std::string& text) {
        mBytes.insert(mBytes.end(), text.begin(), text.end());
        return *this;
    }
    ClientBytes& raw(std::initializer_list<uint8_t> bytes) {
        mBytes.insert(mBytes.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // Little-endian whatever the order, as envelope fields are.
    ClientBytes& le32(uint32_t v) {
        for (int i = 0; i < 4; ++i)
            mBytes.push_back(uint8_t(v >> (8 * i)));
        return *this;
    }
    // SetEncodings with the given numbers.
    ClientBytes& setEncodings(const std::vector<int32_t>& list) {
        u8(2).u8(0).u16(uint32_t(list.size()));
        for (int32_t v : list)
            s32(v);
        return *this;
    }
    ClientBytes& updateRequest(bool incremental, uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
        return u8(3).u8(incremental ? 1 : 0).u16(x).u16(y).u16(w).u16(h);
    }
    const std::vector<uint8_t>& bytes() const { return mBytes; }

private:
    ClientBytes& put(uint32_t v, int width) {
        for (int i = 0; i < width; ++i) {
            const int shift = mLittle ? 8 * i : 8 * (width - 1 - i);
            mBytes.push_back(uint8_t(v >> shift));
        }
        return *this;
    }
    bool mLittle;
    std::vector<uint8_t> mBytes;
};

// Types of client messages a session reads, with how often a burst draws
// each (per thousand messages; the envelope, which ends a standard session
// that did not list the extensions, less often there); the rest are unknown
// to the session.
struct TypeWeight {
    uint8_t type;
    uint32_t standard, tablet;
};
inline constexpr TypeWeight KClientTypes[] = {
    {0, 60, 60},   {1, 30, 30},   {2, 100, 100}, {3, 100, 100}, {4, 80, 80},   {5, 100, 100},
    {6, 50, 50},   {150, 30, 30}, {246, 5, 20},  {247, 30, 30}, {248, 50, 50}, {249, 50, 50},
    {250, 40, 40}, {251, 30, 30}, {252, 30, 30}, {253, 30, 30}, {254, 30, 30},
};
inline constexpr uint8_t KUnknownTypes[] = {7, 8, 100, 127, 149, 151, 200, 245, 255};

// Encoding numbers with a meaning to the session, and a few without. The
// tile lanes (29) are left to the lane tests: their offer opens sockets.
inline constexpr int32_t KEncodings[] = {
    0,    1,    4,    5,   6,   8,   16,   21,   22, 23, 24, 25, 26, 27, 28, 30, -222, -223, -239, -314, -232,
    -351, -350, -352, -23, -26, -32, -247, -256, 31, 32, 33, 34, 35, 36, 37, 38, 42,   7,    -1,   2,    9};

// Pixel formats as the 16 wire bytes (maxima most significant byte first):
// everyday ones, grey, a palette, and hostile ones with unused channels at
// wild shifts.
inline constexpr uint8_t KFormats[][16] = {
    {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0},  {32, 24, 1, 1, 0, 255, 0, 255, 0, 255, 0, 8, 16},
    {32, 32, 0, 1, 0, 255, 0, 255, 0, 255, 24, 16, 8}, {24, 24, 0, 1, 0, 255, 0, 255, 0, 255, 0, 8, 16},
    {24, 24, 1, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0},  {16, 16, 0, 1, 0, 31, 0, 63, 0, 31, 11, 5, 0},
    {16, 15, 1, 1, 0, 31, 0, 31, 0, 31, 10, 5, 0},     {16, 12, 0, 1, 0, 15, 0, 15, 0, 15, 8, 4, 0},
    {8, 8, 0, 1, 0, 7, 0, 7, 0, 3, 0, 3, 6},           {8, 6, 0, 1, 0, 3, 0, 3, 0, 3, 4, 2, 0},
    {8, 8, 0, 1, 0, 255, 0, 0, 0, 0, 0, 0, 0},         {8, 4, 0, 1, 0, 15, 0, 0, 0, 0, 0, 0, 0},
    {16, 16, 0, 1, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0},   {32, 24, 0, 1, 0, 255, 0, 0, 0, 0, 0, 0, 0},
    {8, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},           {16, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0xD1, 0x70, 0x1D},
    {32, 24, 0, 1, 0, 255, 0, 255, 0, 0, 16, 8, 40},   {32, 24, 0, 1, 0, 0, 0, 0, 0, 0, 200, 100, 255},
    {16, 16, 0, 1, 0, 31, 0, 0, 0, 31, 11, 255, 0},    {32, 24, 0, 1, 0xFF, 0xFF, 0, 255, 0, 255, 16, 8, 0},
};

inline constexpr uint8_t KEnvelopeKinds[] = {1,  3,  4,  5,  7, 9, 10, 11, 12, 16, 18,
                                             20, 21, 25, 27, 2, 6, 15, 0,  28, 200};

// One drawn message: its type and its bytes.
struct Message {
    uint8_t type = 0;
    std::vector<uint8_t> bytes;
};

class MessageGenerator {
public:
    using Bytes = std::vector<uint8_t>;

    // screen: the size the coordinates and requests aim at.
    MessageGenerator(FuzzRandom& random, bool tablet, MessageScreen screen)
        : r(random), mTablet(tablet), mScreen(screen) {}

    Message make() {
        Message m;
        m.type = r.below(200) == 0 ? r.pick(KUnknownTypes) : drawType();
        m.bytes = body(m.type);
        return m;
    }

    // A message of the given type, well-formed as a client would send it.
    Bytes body(uint8_t type) {
        ClientBytes b(mTablet);
        b.u8(type);
        switch (type) {
            case 0:
                b.raw({0, 0, 0});
                append(b, pixelFormat());
                break;
            case 1: {
                const uint32_t count = r.chance(5) ? 65535 - r.below(3) : r.below(20);
                b.u8(0).u16(uint32_t(r.word())).u16(count);
                append(b, r.bytes(size_t(count) * 6));
                break;
            }
            case 2: {  // the builders below write their own type byte
                std::vector<int32_t> list;
                const uint32_t count = r.chance(3) ? 1000 + r.below(64536) : r.below(14);
                for (uint32_t i = 0; i < count; ++i)
                    list.push_back(r.chance(90) ? r.pick(KEncodings) : r.s32());
                return ClientBytes(mTablet).setEncodings(list).bytes();
            }
            case 3: {
                const bool whole = r.chance(50);
                return ClientBytes(mTablet)
                    .updateRequest(r.chance(50), whole ? 0 : uint16_t(r.word()),
                                   whole ? 0 : uint16_t(r.word()), whole ? mScreen.width : uint16_t(r.word()),
                                   whole ? mScreen.height : uint16_t(r.word()))
                    .bytes();
            }
            case 4:
                b.u8(r.below(2)).u16(uint32_t(r.word())).u32(r.chance(70) ? 0x20 + r.below(0xFF00) : r.u32());
                break;
            case 5:
                b.u8(r.byte())
                    .u16(uint32_t(r.chance(80) ? r.below(mScreen.width + 8) : r.word()))
                    .u16(uint32_t(r.chance(80) ? r.below(mScreen.height + 8) : r.word()));
                break;
            case 6: {
                Bytes text = r.chance(10) ? Bytes{'T', 'a', 'v', 'r', 'o', 'C', 'l', 'i',
                                                  'e', 'n', 't', 'B', 'E', 'A', 'M'}
                                          : Bytes{};
                const Bytes more = r.bytes(r.chance(3) ? r.below(1 << 20) : r.below(80));
                text.insert(text.end(), more.begin(), more.end());
                if (r.chance(1)) text.resize((size_t(8) << 20) + 1 + r.below(16));  // over the limit
                b.raw({0, 0, 0}).u32(uint32_t(text.size()));
                append(b, text);
                break;
            }
            case 150:
                b.u8(r.below(2))
                    .u16(uint32_t(r.word()))
                    .u16(uint32_t(r.word()))
                    .u16(uint32_t(r.word()))
                    .u16(uint32_t(r.word()));
                break;
            case 246: {
                const Bytes payload =
                    r.bytes(r.chance(2) ? 65537 + r.below(4) : r.below(r.chance(10) ? 2000 : 64));
                b.u8(r.chance(90) ? 1 : r.byte()).u8(r.pick(KEnvelopeKinds)).raw({uint8_t(r.word()), 0});
                b.le32(uint32_t(payload.size()));
                append(b, payload);
                break;
            }
            case 247:
            case 250:
            case 251:
            case 252:
            case 253:
            case 254:
                b.u8(byteFor(type));
                break;
            case 248:
                b.u8(r.below(r.chance(90) ? 5 : 256))
                    .u8(r.below(r.chance(90) ? 4 : 256))
                    .u8(r.byte())
                    .u8(r.byte());
                b.s32(r.s32()).s32(r.s32());
                break;
            case 249: {
                const uint32_t count = r.chance(5) ? 255 : r.below(13);
                b.u8(count);
                for (uint32_t i = 0; i < count; ++i)
                    b.u8(r.below(12))
                        .u8(r.below(r.chance(90) ? 4 : 256))
                        .u16(r.below(mScreen.width + 4))
                        .u16(r.below(mScreen.height + 4));
                break;
            }
            default:  // unknown types: a few bytes of anything
                append(b, r.bytes(r.below(12)));
                break;
        }
        return b.bytes();
    }

private:
    static void append(ClientBytes& b, const Bytes& more) { b.raw(std::string(more.begin(), more.end())); }

    uint8_t drawType() {
        uint32_t total = 0;
        for (const TypeWeight& w : KClientTypes)
            total += mTablet ? w.tablet : w.standard;
        uint32_t x = r.below(total);
        for (const TypeWeight& w : KClientTypes) {
            const uint32_t weight = mTablet ? w.tablet : w.standard;
            if (x < weight) return w.type;
            x -= weight;
        }
        return 3;
    }

    uint8_t byteFor(uint8_t type) {
        switch (type) {
            case 250: {  // lanes control: retire, a lane count, datagrams
                static const uint8_t KRequests[] = {0, 0, 1, 4, 8, 9, 127, 0x81, 0xFF};
                return r.pick(KRequests);
            }
            case 251:  // panel rate
                return uint8_t(r.chance(60) ? 30 + r.below(211) : r.byte());
            default:
                return r.chance(50) ? uint8_t(r.below(101)) : r.byte();
        }
    }

    Bytes pixelFormat() {
        Bytes f(16, 0);
        if (r.chance(75)) {
            const uint8_t(&known)[16] = KFormats[r.below(sizeof(KFormats) / sizeof(KFormats[0]))];
            f.assign(known, known + 16);
            if (r.chance(15)) r.mutate(f, FuzzRandom::Mutation::FlipBit);
            return f;
        }
        static const uint8_t KBits[] = {8, 16, 24, 32, 8, 16, 32, 0, 1, 12, 31, 64, 255};
        static const uint16_t KMaxima[] = {0, 1, 3, 7, 15, 31, 63, 127, 255, 511, 1023, 4095, 65535, 0, 255};
        const uint8_t bits = r.pick(KBits);
        f[0] = bits;
        f[1] = r.chance(70) ? uint8_t(std::min<int>(bits, 24)) : r.byte();
        f[2] = r.chance(45) ? 0 : r.chance(80) ? 1 : r.byte();
        f[3] = r.chance(90) ? 1 : r.chance(50) ? 0 : r.byte();
        for (int c = 0; c < 3; ++c) {
            const uint16_t max = r.chance(85) ? r.pick(KMaxima) : uint16_t(r.next());
            f[size_t(4 + 2 * c)] = uint8_t(max >> 8);
            f[size_t(5 + 2 * c)] = uint8_t(max);
            f[size_t(10 + c)] = r.chance(70) && bits ? uint8_t(r.below(bits)) : r.byte();
        }
        if (r.chance(10)) r.mutate(f, FuzzRandom::Mutation::Overwrite);
        f.resize(16, 0);
        return f;
    }

    FuzzRandom& r;
    bool mTablet;
    MessageScreen mScreen;
};

// Types whose message may end the session: a format no conversion can
// serve, an oversized text or envelope, a refused or faulty envelope, and
// types the session does not know.
inline bool mayEnd(uint8_t type) {
    return type == 0 || type == 6 || type == 246 ||
           std::none_of(std::begin(KClientTypes), std::end(KClientTypes),
                        [type](const TypeWeight& w) { return w.type == type; });
}

// Version, security choice and ClientInit as a client sends them, sometimes
// damaged (then *intact is false), then the setup messages and a few more.
inline std::vector<uint8_t> handshakeBytes(FuzzRandom& r, MessageGenerator& generator, bool tablet,
                                           MessageScreen screen, bool* intact) {
    using Bytes = std::vector<uint8_t>;
    static const char* const KVersions[] = {"RFB 003.008\n", "RFB 003.008\n", "RFB 003.007\n",
                                            "RFB 003.003\n", "RFB 003.889\n", "RFB 004.001\n",
                                            "RFB 000.000\n", "HTTP/1.1 GET"};
    const std::string version = r.pick(KVersions);
    Bytes b(version.begin(), version.end());
    const bool legacy = version == "RFB 003.003\n";
    if (!legacy) b.push_back(r.chance(90) ? 1 : r.byte());
    static const uint8_t KTabletFlags[] = {0x81, 0xC1, 0xA1, 0xE1, 0x01, 0x00};
    b.push_back(r.chance(85) ? (tablet ? r.pick(KTabletFlags) : uint8_t(r.below(2))) : r.byte());
    *intact = version.compare(0, 8, "RFB 003.") == 0 && (legacy || b[12] == 1);

    ClientBytes setup(tablet);
    for (int i = 0, n = int(r.below(2)); i < n; ++i) {
        const Bytes format = generator.body(0);
        setup.raw(std::string(format.begin(), format.end()));
    }
    setup.setEncodings({r.pick(KEncodings), r.pick(KEncodings), 0, -223});
    setup.updateRequest(false, 0, 0, screen.width, screen.height);
    const Bytes more = setup.bytes();
    b.insert(b.end(), more.begin(), more.end());
    for (int i = 0, n = int(r.below(3)); i < n; ++i) {
        static const uint8_t KAfterSetup[] = {3, 4, 5, 150, 247, 248, 249, 251, 252, 253, 254};
        const Bytes m = generator.body(r.pick(KAfterSetup));
        b.insert(b.end(), m.begin(), m.end());
    }
    if (r.chance(15)) {
        r.mutate(b);
        *intact = false;
    }
    return b;
}

}  // namespace Tavro::testing
