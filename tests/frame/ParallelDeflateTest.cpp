// The Zlib and ZRLE streams deflated in parallel chunks: whatever the number
// of threads, one client inflate stream reads every rectangle of a long
// session to the right pixels, and a pool of one thread sends the bytes of
// one deflate call per rectangle.

#include "engine/frame/EncoderStore.h"
#include "engine/frame/TaskPool.h"
#include "engine/frame/ZRLEEncoder.h"
#include "engine/frame/ZlibEncoder.h"
#include "tests/frame/PoolSetup.h"
#include "tests/support/CorreDecoder.h"
#include "tests/support/EncoderTestFormats.h"
#include "tests/support/MemoryLink.h"
#include "tests/support/RawReference.h"
#include "tests/support/ZrleDecoder.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>
#include <zlib.h>

namespace Tavro {
namespace {

// Big enough that whole frames split into chunks for every pixel size and
// ZRLE codes them in bands; the scene's damage also gives small rectangles
// that go through the stream in one piece between them.
constexpr int32_t KWidth = 480;
constexpr int32_t KHeight = 320;
constexpr int KFrames = 30;
const int KThreadCounts[] = {1, 2, 4, 8};

std::vector<uint8_t> readBody(const std::vector<uint8_t>& sent, size_t* pos, bool littleEndian) {
    const uint8_t* p = sent.data() + *pos;
    const uint32_t length =
        littleEndian ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
                     : uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
    *pos += 4 + length;
    return std::vector<uint8_t>(p + 4, p + 4 + length);
}

// One plain deflate stream fed each input with a sync flush: what the
// encoders sent before they could split a rectangle.
class OneCallDeflater {
public:
    OneCallDeflater() { deflateInit(&mStream, Z_DEFAULT_COMPRESSION); }
    ~OneCallDeflater() { deflateEnd(&mStream); }
    std::vector<uint8_t> flush(const std::vector<uint8_t>& input) {
        std::vector<uint8_t> out(deflateBound(&mStream, uLong(input.size())) + 64);
        mStream.next_in = const_cast<Bytef*>(input.data());
        mStream.avail_in = uInt(input.size());
        mStream.next_out = out.data();
        mStream.avail_out = uInt(out.size());
        EXPECT_EQ(deflate(&mStream, Z_SYNC_FLUSH), Z_OK);
        EXPECT_EQ(mStream.avail_in, 0u);
        out.resize(out.size() - mStream.avail_out);
        return out;
    }

private:
    z_stream mStream{};
};

using StreamParam = std::tuple<FormatCase, int>;

std::string streamName(const ::testing::TestParamInfo<StreamParam>& info) {
    return std::string(std::get<0>(info.param).name) + "_" + std::to_string(std::get<1>(info.param)) +
           "Threads";
}

class ChunkedZlib : public ::testing::TestWithParam<StreamParam> {};

// 30 frames of whole screens and small damage through one encoder: zlib's
// inflate, one stream for the session, gives back every rectangle's pixels.
// With one thread the bodies are those of one deflate call each.
TEST_P(ChunkedZlib, ThirtyFramesInflateThroughOneStream) {
    const auto& [fc, threads] = GetParam();
    const bool littleEndian = threads % 4 == 0;
    const int bpp = fc.format.bitsPerPixel / 8;
    TaskPool pool(threads);
    MemoryLink link;
    link.setLittleEndian(littleEndian);
    ZlibEncoder encoder(setupFor(link, fc.format, pool));
    RawReference reference(fc.format);
    OneCallDeflater oneCall;
    SceneSequence scene(KWidth, KHeight, 41);
    ZlibDecoder decoder;
    ClientPicture client(KWidth, KHeight, bpp), expected(KWidth, KHeight, bpp);
    size_t position = 0;
    int wholeFrames = 0;
    for (int frame = 0; frame < KFrames; ++frame) {
        for (const Rect& rect : scene.next()) {
            std::string error;
            ASSERT_TRUE(encoder.encodeRect(rect, &scene.frame(), &error)) << error;
            const size_t body = position;
            WireReader wire(link.sent(), position, littleEndian);
            ASSERT_TRUE(decoder.decode(wire, rect, client, &error)) << "frame " << frame << ": " << error;
            position = wire.position();
            ASSERT_EQ(position, link.sent().size()) << "frame " << frame;

            const uint8_t* rows = reference.rows(rect, scene.frame(), &error);
            ASSERT_TRUE(rows) << error;
            expected.putRows(rect, rows);
            const std::vector<uint8_t> input(rows, rows + size_t(rect.area()) * size_t(bpp));
            const std::vector<uint8_t> plain = oneCall.flush(input);
            size_t at = body;
            const std::vector<uint8_t> sent = readBody(link.sent(), &at, littleEndian);
            EXPECT_EQ(sent.size() >= 4 && sent[sent.size() - 1] == 0xFF && sent[sent.size() - 2] == 0xFF,
                      true)
                << "every rectangle ends in a sync flush";
            if (threads == 1) {
                ASSERT_EQ(sent, plain) << "frame " << frame << ": one thread sends one deflate call's bytes";
            } else {
                // Each chunk is primed with the window before it: the cost of
                // splitting stays small.
                EXPECT_LE(sent.size(), plain.size() + plain.size() / 50 + 64) << "frame " << frame;
            }
            if (rect.area() == int64_t(KWidth) * KHeight) ++wholeFrames;
        }
        ASSERT_EQ(client.firstDifference(expected), "") << "frame " << frame;
    }
    EXPECT_GE(wholeFrames, 3);
}

INSTANTIATE_TEST_SUITE_P(Formats, ChunkedZlib,
                         ::testing::Combine(::testing::ValuesIn(KRoundTripFormats),
                                            ::testing::ValuesIn(KThreadCounts)),
                         streamName);

class ChunkedZrle : public ::testing::TestWithParam<StreamParam> {};

// The same for ZRLE: the tiles decode exactly through one inflate stream,
// the tile bytes are those a single thread codes, and one thread sends one
// deflate call's bytes per rectangle.
TEST_P(ChunkedZrle, ThirtyFramesDecodeWithTheSerialTileBytes) {
    const auto& [fc, threads] = GetParam();
    const bool littleEndian = threads % 4 != 0;
    TaskPool pool(threads);
    TaskPool single(1);
    MemoryLink link, serialLink;
    link.setLittleEndian(littleEndian);
    serialLink.setLittleEndian(littleEndian);
    ZRLEEncoder encoder(setupFor(link, fc.format, pool));
    ZRLEEncoder serial(setupFor(serialLink, fc.format, single));
    ZrleDecoder decoder(fc.format), serialDecoder(fc.format);
    OneCallDeflater oneCall;
    RawReference reference(fc.format);
    SceneSequence scene(KWidth, KHeight, 43);
    Image client, serialClient, expected;
    client.setProperties(Size{KWidth, KHeight}, fc.format);
    serialClient.setProperties(Size{KWidth, KHeight}, fc.format);
    expected.setProperties(Size{KWidth, KHeight}, fc.format);
    size_t position = 0, serialPosition = 0;
    for (int frame = 0; frame < KFrames; ++frame) {
        for (const Rect& rect : scene.next()) {
            std::string error;
            ASSERT_TRUE(encoder.encodeRect(rect, &scene.frame(), &error)) << error;
            ASSERT_TRUE(serial.encodeRect(rect, &scene.frame(), &error)) << error;
            ASSERT_TRUE(decoder.decodeRect(link.sent(), &position, littleEndian, rect, client, &error))
                << "frame " << frame << ": " << error;
            ASSERT_TRUE(serialDecoder.decodeRect(serialLink.sent(), &serialPosition, littleEndian, rect,
                                                 serialClient, &error))
                << error;
            ASSERT_EQ(decoder.lastInflated(), serialDecoder.lastInflated()) << "frame " << frame;
            const std::vector<uint8_t>& compressed = decoder.lastCompressed();
            ASSERT_GE(compressed.size(), 4u);
            EXPECT_EQ(std::vector<uint8_t>(compressed.end() - 4, compressed.end()),
                      (std::vector<uint8_t>{0, 0, 0xFF, 0xFF}));
            EXPECT_EQ(serialDecoder.lastCompressed(), oneCall.flush(serialDecoder.lastInflated()))
                << "frame " << frame;
            const uint8_t* rows = reference.rows(rect, scene.frame(), &error);
            ASSERT_TRUE(rows) << error;
            const size_t rowBytes = size_t(rect.width()) * size_t(fc.format.bitsPerPixel / 8);
            for (int32_t y = rect.top; y < rect.bottom; ++y, rows += rowBytes)
                std::memcpy(expected.pixel(rect.left, y), rows, rowBytes);
        }
        for (int32_t y = 0; y < KHeight; ++y) {
            ASSERT_EQ(0, std::memcmp(client.pixel(0, y), serialClient.pixel(0, y), client.stride()))
                << "frame " << frame << " row " << y;
        }
    }
    // The picture is every rectangle converted as the raw encoding sends it.
    const int bpp = fc.format.bitsPerPixel / 8;
    int cpixel = 0, first = 0;
    ASSERT_TRUE(ZRLEEncoder::cpixelLayout(fc.format, &cpixel, &first));
    for (int32_t y = 0; y < KHeight; ++y) {
        for (int32_t x = 0; x < KWidth; ++x) {
            const uint8_t* want = expected.pixel(x, y);
            const uint8_t* got = client.pixel(x, y);
            // Bytes that the CPIXEL does not carry decode as 0.
            for (int b = 0; b < bpp; ++b) {
                const bool carried = b >= first && b < first + cpixel;
                ASSERT_EQ(got[b], carried ? want[b] : 0) << "pixel " << x << "," << y << " byte " << b;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, ChunkedZrle,
                         ::testing::Combine(::testing::ValuesIn(KRoundTripFormats),
                                            ::testing::ValuesIn(KThreadCounts)),
                         streamName);

// --- the pool ---

// Several callers at once, each with batches of different sizes: every task
// runs exactly once and each call returns only when its own tasks are done.
TEST(TaskPool, ConcurrentBatchesRunEveryTaskOnceBeforeTheirCallReturns) {
    for (int threads : KThreadCounts) {
        TaskPool pool(threads);
        ASSERT_EQ(pool.threads(), threads);
        constexpr int KCallers = 4;
        constexpr size_t KTasks = 37;
        std::atomic<bool> allDone{true};
        std::vector<std::thread> callers;
        for (int c = 0; c < KCallers; ++c) {
            callers.emplace_back([&pool, &allDone, c] {
                for (int round = 0; round < 50; ++round) {
                    std::atomic<int> runs[KTasks] = {};
                    const size_t count = 1 + size_t(round + c) % KTasks;
                    pool.run([](void* context, size_t i) { ++static_cast<std::atomic<int>*>(context)[i]; },
                             runs, count);
                    for (size_t i = 0; i < KTasks; ++i)
                        if (runs[i].load() != (i < count ? 1 : 0)) allDone = false;
                }
            });
        }
        for (std::thread& t : callers)
            t.join();
        EXPECT_TRUE(allDone.load()) << threads << " threads";
    }
}

// A task that throws does not stop the others; its exception reaches the
// caller once the whole batch has run.
TEST(TaskPool, AThrowingTaskReachesTheCallerAfterTheRestOfItsBatch) {
    for (int threads : KThreadCounts) {
        TaskPool pool(threads);
        std::atomic<int> ran{0};
        EXPECT_THROW(pool.run(
                         [](void* context, size_t i) {
                             if (i == 3) throw std::runtime_error("tile failed");
                             ++*static_cast<std::atomic<int>*>(context);
                         },
                         &ran, 9),
                     std::runtime_error)
            << threads << " threads";
        EXPECT_EQ(ran.load(), threads == 1 ? 3 : 8) << threads << " threads";
    }
}

TEST(TaskPool, ThreadsFollowTheProcessorCountWithinItsBounds) {
    EXPECT_EQ(TaskPool::threadsFor(0), 1);
    EXPECT_EQ(TaskPool::threadsFor(1), 1);
    EXPECT_EQ(TaskPool::threadsFor(6), 6);
    EXPECT_EQ(TaskPool::threadsFor(64), TaskPool::KMaxThreads);
    EXPECT_EQ(TaskPool(0).threads(), 1);
}

}  // namespace
}  // namespace Tavro
