#include "engine/frame/DeflateStream.h"
#include "engine/frame/TaskPool.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>
#include <zlib.h>

namespace Tavro {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes KSyncMarker{0x00, 0x00, 0xFF, 0xFF};

// Half noise, half runs: both stored and compressed blocks.
Bytes makeInput(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    Bytes input(size);
    for (size_t i = 0; i < size; ++i)
        input[i] = uint8_t(i % 700 < 350 ? random() : i / 7);
    return input;
}

// Noise: deflate output longer than its input, more than one call's room.
Bytes makeNoise(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    Bytes input(size);
    for (uint8_t& byte : input)
        byte = uint8_t(random());
    return input;
}

// The client's side: one inflate stream for every piece.
class Inflater {
public:
    Inflater() { inflateInit(&mStream); }
    ~Inflater() { inflateEnd(&mStream); }

    // Inflates one flushed piece; it must give all of its bytes by itself.
    Bytes inflatePiece(const uint8_t* data, size_t size, size_t expected) {
        Bytes back(expected + 16);
        mStream.next_in = const_cast<Bytef*>(data);
        mStream.avail_in = uInt(size);
        mStream.next_out = back.data();
        mStream.avail_out = uInt(back.size());
        EXPECT_EQ(inflate(&mStream, Z_SYNC_FLUSH), Z_OK);
        EXPECT_EQ(mStream.avail_in, 0u);
        back.resize(back.size() - mStream.avail_out);
        return back;
    }

private:
    z_stream mStream{};
};

// Makes the flush's deflate calls through zlib, counting them; one of them
// can be made to fail.
struct CountingCall {
    DeflateStream* stream = nullptr;
    int failingCall = -1;
    int calls = 0;

    static int call(void* context, int flush) {
        CountingCall& c = *static_cast<CountingCall*>(context);
        if (c.calls++ == c.failingCall) return Z_STREAM_ERROR;
        return deflate(&c.stream->zstream(), flush);
    }
};

struct RoomCase {
    const char* name;
    size_t firstRoom;  // 0: the stream's own
    size_t size;       // bytes per input
};

const RoomCase KRoomCases[] = {
    {"OwnRoom", 0, 9000},
    {"OneByteFirstRoom", 1, 9000},
    {"SevenBytesFirstRoom", 7, 20000},
    {"ThreeBytesFirstRoomSmallInput", 3, 40},
};

class DeflateRoom : public ::testing::TestWithParam<RoomCase> {};

// When a call fills its room, deflate is called again with more until the
// input is wholly out: every piece ends in the sync marker and inflates to
// its whole input by itself, through one inflate stream.
TEST_P(DeflateRoom, EveryPieceIsWhollyOutAndInflatesAlone) {
    const RoomCase& c = GetParam();
    DeflateStream stream;
    CountingCall counter{&stream};
    Inflater client;
    Bytes out;
    for (unsigned round = 0; round < 3; ++round) {
        const Bytes input = round == 1 ? makeInput(c.size, round) : makeNoise(c.size, round);
        counter.calls = 0;
        size_t produced = 0;
        ASSERT_EQ(stream.flush(input.data(), input.size(), out, &produced, c.firstRoom, &CountingCall::call,
                               &counter),
                  Z_OK);
        // The stream's own room holds the whole output of one call; a small
        // first room needs more.
        if (c.firstRoom == 0) {
            EXPECT_EQ(counter.calls, 1) << "round " << round;
        } else if (round != 1) {
            EXPECT_GT(counter.calls, 1) << "round " << round;
        }
        ASSERT_GE(produced, 4u);
        EXPECT_EQ(Bytes(out.begin() + long(produced) - 4, out.begin() + long(produced)), KSyncMarker);
        EXPECT_EQ(client.inflatePiece(out.data(), produced, input.size()), input) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Rooms, DeflateRoom, ::testing::ValuesIn(KRoomCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The stream starts with its first flush (which carries the zlib header),
// not before; reset ends it and the next flush starts a fresh one.
TEST(DeflateStream, StartsOnFirstUseAndAfterReset) {
    DeflateStream stream;
    EXPECT_FALSE(stream.started());
    const Bytes input = makeInput(3000, 1);
    Bytes out;
    for (int life = 0; life < 2; ++life) {
        Inflater client;
        size_t produced = 0;
        ASSERT_EQ(stream.flush(input.data(), input.size(), out, &produced), Z_OK);
        EXPECT_TRUE(stream.started());
        EXPECT_EQ(out[0], 0x78) << "life " << life;
        EXPECT_EQ(client.inflatePiece(out.data(), produced, input.size()), input) << "life " << life;
        stream.reset();
        EXPECT_FALSE(stream.started());
    }
}

// zlib's memory while *opaque (a bool) is false; none while it is true.
void* allocUnlessRefused(void* opaque, uInt items, uInt size) {
    return *static_cast<bool*>(opaque) ? nullptr : std::calloc(items, size);
}
void freeMemory(void*, void* address) {
    std::free(address);
}

// A start that fails returns zlib's result, produces nothing and leaves the
// stream unstarted, to be tried again on the next use.
TEST(DeflateStream, FailedStartIsReportedAndTriedAgain) {
    bool refused = true;
    DeflateStream stream(Z_DEFAULT_COMPRESSION, {&allocUnlessRefused, &freeMemory, &refused});
    const Bytes input = makeInput(100, 2);
    Bytes out;
    size_t produced = 1;
    EXPECT_EQ(stream.flush(input.data(), input.size(), out, &produced), Z_MEM_ERROR);
    EXPECT_EQ(produced, 0u);
    EXPECT_FALSE(stream.started());
    EXPECT_EQ(DeflateStream::describe(Z_MEM_ERROR, stream.message(), " (", ")"), "zlib error -4");
    refused = false;
    EXPECT_EQ(stream.flush(input.data(), input.size(), out, &produced), Z_OK);
    EXPECT_TRUE(stream.started());
    EXPECT_GT(produced, 0u);
}

// A failing deflate call ends the flush with its result and nothing produced.
TEST(DeflateStream, FailedDeflateReturnsItsResult) {
    DeflateStream stream;
    CountingCall counter{&stream, 1};
    const Bytes input = makeNoise(4000, 3);
    Bytes out;
    size_t produced = 1;
    EXPECT_EQ(stream.flush(input.data(), input.size(), out, &produced, 1, &CountingCall::call, &counter),
              Z_STREAM_ERROR);
    EXPECT_EQ(produced, 0u);
    EXPECT_EQ(counter.calls, 2);
}

TEST(DeflateStream, DescribeGivesTheCodeAndZlibsMessageWhenThereIsOne) {
    EXPECT_EQ(DeflateStream::describe(Z_STREAM_ERROR, nullptr, " (", ")"), "zlib error -2");
    EXPECT_EQ(DeflateStream::describe(Z_STREAM_ERROR, "stream error", ": ", ""),
              "zlib error -2: stream error");
    EXPECT_EQ(DeflateStream::describe(Z_BUF_ERROR, "buffer error", " (", ")"),
              "zlib error -5 (buffer error)");
}

// --- input handed out a piece at a time ---

struct ReaderCase {
    const char* name;
    int threads;
    size_t piece;  // most bytes one read hands out
};

const ReaderCase KReaderCases[] = {
    {"OneThreadOddPieces", 1, 997},     {"TwoThreadsOddPieces", 2, 4093},
    {"FourThreadsOddPieces", 4, 997},   {"FourThreadsLargePieces", 4, 65536},
    {"EightThreadsOddPieces", 8, 4093},
};

struct PieceReader {
    const Bytes* input = nullptr;
    size_t piece = 0;

    static const uint8_t* read(void* context, size_t offset, size_t count, size_t* length) {
        const PieceReader& reader = *static_cast<const PieceReader*>(context);
        *length = std::min({count, reader.piece, reader.input->size() - offset});
        return reader.input->data() + offset;
    }
};

Bytes joined(const DeflateStream::Chunks& chunks) {
    Bytes bytes;
    for (size_t i = 0; i < chunks.count; ++i)
        bytes.insert(bytes.end(), chunks.parts[i].begin(), chunks.parts[i].begin() + long(chunks.sizes[i]));
    return bytes;
}

class DeflateReader : public ::testing::TestWithParam<ReaderCase> {};

// Three inputs in a row (so the later ones continue from the chunks' history)
// give the bytes of the whole inputs deflated in chunks, and a client's one
// inflater reads them back.
TEST_P(DeflateReader, PiecesGiveTheBytesOfTheWholeInput) {
    const ReaderCase& c = GetParam();
    TaskPool pool(c.threads);
    DeflateStream whole, pieces;
    Inflater client;
    for (unsigned round = 0; round < 3; ++round) {
        const Bytes input = makeInput(300000 + 77777 * round, round + 1);
        const DeflateStream::Chunks* chunks = nullptr;
        ASSERT_EQ(whole.flushChunked(input.data(), input.size(), &pool, &chunks), Z_OK);
        const Bytes expected = joined(*chunks);
        PieceReader reader{&input, c.piece};
        ASSERT_EQ(pieces.flushChunkedFrom(&PieceReader::read, &reader, input.size(), &pool, &chunks), Z_OK);
        const Bytes actual = joined(*chunks);
        EXPECT_TRUE(actual == expected) << "round " << round;
        EXPECT_EQ(client.inflatePiece(actual.data(), actual.size(), input.size()), input)
            << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DeflateReader, ::testing::ValuesIn(KReaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Tavro
