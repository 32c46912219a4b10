// ZRLE updates that carry a cursor shape and a pointer position, read back
// the way a client reads them: the header count, every body length and the
// single inflate stream must agree, and the cursor shape must come before
// every pixel rectangle. Clients decode pixel rectangles on worker threads
// while they read on, and some read a cursor by switching their pixel format
// for a moment; pixels still waiting behind a cursor would then be inflated
// with the wrong CPIXEL size.
#include "engine/frame/EncoderStore.h"
#include "engine/frame/FrameBus.h"
#include "engine/input/Input.h"
#include "engine/protocol/RfbProtocol.h"
#include "tests/protocol/UpdateStep.h"
#include "tests/support/FakeCapture.h"
#include "tests/support/MemoryLink.h"
#include "tests/support/UpdateDecoder.h"

#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace Tavro {
namespace {

using namespace std::chrono_literals;

constexpr auto KWait = 5s;  // upper bound of every event wait
constexpr int32_t KZrle = 16;
constexpr int32_t KRichCursor = -239;
constexpr int32_t KAlphaCursor = -314;
constexpr int32_t KPointerPos = -232;

// 130 x 70 crosses the 64-pixel tile edge both ways; bands of few colours,
// a gradient and noise give solid, palette, run-length and raw tiles.
Image makePicture() {
    Image picture;
    picture.setProperties(Size{130, 70}, KCaptureFormat);
    uint32_t noise = 0x12345u;
    for (int32_t y = 0; y < 70; ++y) {
        for (int32_t x = 0; x < 130; ++x) {
            noise = noise * 1103515245u + 12345u;
            uint32_t v = 0;
            if (x < 40)
                v = (x / 8 + y / 8) % 3 == 0 ? 0x00FF0000u : 0x000000FFu;
            else if (x < 90)
                v = uint32_t(x * 3) << 16 | uint32_t(y * 3) << 8 | uint32_t((x + y) & 0xFF);
            else
                v = noise >> 8 & 0xFFFFFFu;
            uint8_t* p = picture.data() + size_t(y) * picture.stride() + size_t(x) * 4;
            for (int i = 0; i < 4; ++i)
                p[i] = uint8_t(v >> (8 * i));
        }
    }
    return picture;
}

struct OrderCase {
    const char* name;
    Format format;       // the client's pixel format
    int32_t cursorKind;  // -314 or -239
};

std::ostream& operator<<(std::ostream& os, const OrderCase& c) {
    return os << c.name;
}

const OrderCase KCases[] = {
    {"AlphaCursor32", Format{}, KAlphaCursor},
    {"RichCursor32", Format{}, KRichCursor},
    {"AlphaCursor8", Format{8, 8, 0, 1, 7, 7, 3, 5, 2, 0, {0, 0, 0}}, KAlphaCursor},
    {"RichCursor16", Format{16, 16, 0, 1, 31, 63, 31, 11, 5, 0, {0, 0, 0}}, KRichCursor},
};

// A session on an in-memory link, fed by a scripted capture through a real
// frame bus, with the client's encodings, format, cursor and pointer set.
class ZrleCursorOrder : public ::testing::TestWithParam<OrderCase> {
protected:
    void SetUp() override {
        const OrderCase& c = GetParam();
        bus.pool.fill(FrameBus::KPoolFrames);
        auto fake = std::make_unique<FakeCapture>();
        capture = fake.get();
        capture->setPacing(FakeCapture::Pacing::Permits);
        bus.set(std::move(fake));
        link = new MemoryLink;
        session = std::make_unique<RfbProtocol>(link, &bus, nullptr, nullptr);
        session->logTap = [](bool, const std::string&) {};

        const std::vector<int32_t> encodings = {KZrle, c.cursorKind, KPointerPos, 0};
        session->clientEncodings = encodings;
        session->clientEncodingSet = std::set<int32_t>(encodings.begin(), encodings.end());
        session->setEncoder();
        session->clientFormat = c.format;
        session->encoderStore->setClientFormat(c.format);
    }
    void TearDown() override {
        session.reset();
        bus.set(nullptr);
    }

    bool publish(const Image& picture) {
        uint64_t target = 0;
        {
            std::lock_guard<std::mutex> lock(bus.mutex);
            target = bus.publishedSeq + 1;
        }
        Region damage;
        damage.addRect(picture.bounds());
        capture->pushFrame(picture, damage);
        capture->addPermits(1);
        std::unique_lock<std::mutex> lock(bus.mutex);
        return bus.frameReady.wait_for(lock, KWait, [&] { return bus.publishedSeq >= target; });
    }

    void setCursorAndPointer(int32_t kind) {
        const int32_t w = 12, h = 16;
        const size_t bpp = kind == KAlphaCursor ? 4 : size_t(session->clientFormat.bytesPerPixel());
        session->cursorPending = true;
        session->cursorPendingAlpha = kind == KAlphaCursor;
        session->cursorPendingHotX = 3;
        session->cursorPendingHotY = 4;
        session->cursorPendingWidth = w;
        session->cursorPendingHeight = h;
        session->pendingCursorPixels.assign(size_t(w * h) * bpp, 0x5A);
        session->pendingCursorMask.assign(kind == KAlphaCursor ? 0 : size_t((w + 7) / 8 * h), 0xFF);
        session->pointerPending = true;
        session->pointerPendingX = 20;
        session->pointerPendingY = 30;
    }

    // The session loop's update step; false when nothing went out within KWait.
    bool passUntilSent() {
        testing::runUpdateStep(*session, *link, session->updateIncremental != 0, false,
                               std::chrono::duration_cast<std::chrono::milliseconds>(KWait));
        return !link->sent().empty();
    }

    FrameBus bus;
    FakeCapture* capture = nullptr;
    MemoryLink* link = nullptr;  // owned by the session
    std::unique_ptr<RfbProtocol> session;
};

uint32_t be(const std::vector<uint8_t>& b, size_t at, int width) {
    uint32_t v = 0;
    for (int i = 0; i < width; ++i)
        v = v << 8 | b[at + size_t(i)];
    return v;
}

TEST_P(ZrleCursorOrder, CursorShapePrecedesThePixelsAndTheStreamReadsBackWhole) {
    const OrderCase& c = GetParam();
    const Image picture = makePicture();
    ASSERT_TRUE(publish(picture));
    setCursorAndPointer(c.cursorKind);
    session->fullRefreshPending = 0;
    session->noteRequest(0, 0, 0, 130, 70);
    ASSERT_TRUE(passUntilSent()) << "no update within " << KWait.count() << " s";

    UpdateDecoder decoder(false, c.format);
    decoder.setScreen(picture.size.width, picture.size.height);
    RecordSource wire(link->sent());
    DecodedUpdate update;
    std::string why;
    ASSERT_TRUE(decoder.readUpdate(wire, &update, &why)) << why;
    EXPECT_TRUE(wire.atEnd()) << "bytes after the last counted rectangle";
    const std::vector<DecodedRect>& rects = update.rects;
    for (const DecodedRect& r : rects) {
        if (r.encoding == KAlphaCursor) {
            EXPECT_EQ(be(r.body, 0, 4), 0u) << "alpha cursor body is not raw";
        } else if (r.encoding != KZrle && r.encoding != KRichCursor && r.encoding != KPointerPos) {
            FAIL() << "unexpected encoding " << r.encoding;
        }
    }

    // The cursor first, the pointer last, ZRLE pieces between them.
    ASSERT_GE(rects.size(), 3u);
    EXPECT_EQ(rects.front().encoding, c.cursorKind);
    EXPECT_EQ(rects.front().x, 3);
    EXPECT_EQ(rects.front().y, 4);
    EXPECT_EQ(rects.back().encoding, KPointerPos);
    for (size_t i = 1; i + 1 < rects.size(); ++i)
        EXPECT_EQ(rects[i].encoding, KZrle) << "rectangle " << i;
    EXPECT_FALSE(session->cursorPending);
    EXPECT_FALSE(session->pointerPending);
}

INSTANTIATE_TEST_SUITE_P(Formats, ZrleCursorOrder, ::testing::ValuesIn(KCases),
                         [](const ::testing::TestParamInfo<OrderCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace Tavro
