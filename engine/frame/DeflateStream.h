#pragma once
// One deflate stream feeding one inflate stream on the client. It starts on
// first use at a fixed level, deflates whole inputs that each end in a sync
// flush with every output byte handed out, and is ended by its owner to start
// afresh. The client keeps its dictionary from input to input, so the Zlib,
// ZlibHex and ZRLE encoders keep one for every stream their client inflates.
//
// A large input may be deflated in parallel chunks on a TaskPool and still
// stay one stream: each chunk after the first is deflated by a raw deflater
// of its thread, primed with the 32 KiB of input before it, and every chunk
// ends in a sync flush, so the chunks' bytes follow one another as blocks of
// the same stream and the client's one inflater reads them to the same bytes.
// The first chunk goes through the stream itself. From then on the stream's
// own window lacks what the other chunks deflated, so the owner's next input
// goes through a raw deflater of the stream's, primed with the last 32 KiB
// that the client holds. A pool of one thread deflates exactly as flush().
//
// Thread: the owner's thread only; no locks. The chunk tasks of one flush run
// on the pool's threads while the owner waits for them.

#include "engine/frame/OutputBytes.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include <zlib.h>

namespace Tavro {

class TaskPool;

class DeflateStream {
public:
    // zlib's memory functions for the stream: zlib's own when both are null.
    struct Allocator {
        alloc_func alloc = nullptr;
        free_func free = nullptr;
        void* opaque = nullptr;
    };

    // Makes one deflate call, in place of deflate(&stream, flush), on the
    // stream being flushed; context is what the owner handed in with it. Lets
    // an owner route its deflate calls through a function of its own (tests
    // replace that function to make calls fail or give them less room).
    using DeflateCall = int (*)(void* context, int flush);

    explicit DeflateStream(int level = Z_DEFAULT_COMPRESSION);
    DeflateStream(int level, const Allocator& allocator);
    // Ends the stream when it was started.
    ~DeflateStream();
    DeflateStream(const DeflateStream&) = delete;
    DeflateStream& operator=(const DeflateStream&) = delete;

    bool started() const { return mStarted; }

    // Starts the stream unless it is started, and returns zlib's result: Z_OK
    // once started. A failed start leaves the stream unstarted, to be tried
    // again on the next use, and message() holds zlib's text when it gave one.
    int start();

    // Ends a started stream, so that the next use starts a fresh one (for a
    // client that starts a fresh inflate stream).
    void reset();

    // Deflates data[0..count) ending in a sync flush, starting the stream
    // first when it is not started, and collects all of its output at the
    // start of out (*produced bytes; out only grows). deflate is called again
    // for as long as it holds input or output back, so that nothing of this
    // input lands at the head of the next one. firstRoom is the output room
    // of the first call (0: deflateBound plus room for the flush marker, which
    // one call normally fills no further than). deflateCall, when given, makes
    // the deflate calls. Returns Z_OK, or the result of the start or deflate
    // call that failed; after a failed deflate the client's inflate stream can
    // no longer follow. A count of 0 produces nothing.
    int flush(const uint8_t* data, size_t count, std::vector<uint8_t>& out, size_t* produced,
              size_t firstRoom = 0, DeflateCall deflateCall = nullptr, void* context = nullptr);

    // flush on a started zlib stream that the caller owns.
    static int flushStream(z_stream& stream, const uint8_t* data, size_t count, std::vector<uint8_t>& out,
                           size_t* produced, size_t firstRoom = 0, DeflateCall deflateCall = nullptr,
                           void* context = nullptr);

    // The output of one flushChunked: the bytes of chunk i are the first
    // sizes[i] bytes of parts[i], for i below count, in stream order. Each
    // part is sized for its chunk's worst case; only what deflate writes of
    // it becomes resident.
    struct Chunks {
        std::vector<OutputBytes> parts;
        std::vector<size_t> sizes;
        size_t count = 0;
        size_t total = 0;  // the sum of sizes
    };

    // Least input of one parallel chunk: a chunk primed with less history
    // than the window compresses worse than it saves time.
    static constexpr size_t KMinChunkBytes = 32768;

    // Deflates data[0..count) ending in a sync flush like flush(), in up to
    // pool->threads() chunks of at least KMinChunkBytes each, run on the pool
    // (null: one chunk). With one chunk the bytes are those of flush(). The
    // chunks' bytes go to the calling thread's own Chunks, which stay valid
    // until that thread's next flushChunked. Returns Z_OK, or the result of
    // the start or deflate call that failed (see flush()).
    int flushChunked(const uint8_t* data, size_t count, TaskPool* pool, const Chunks** output);

    // Hands out input for flushChunkedFrom: a pointer to the input's bytes
    // from offset on, at least one and at most count of them (their number
    // goes to *length). Called on the pool's threads at once, each thread for
    // its own offsets; the bytes stay valid until that thread's next call.
    using Reader = const uint8_t* (*)(void* context, size_t offset, size_t count, size_t* length);

    // flushChunked over count bytes of input that read hands out a piece at
    // a time, so that the input never has to lie whole in memory. Deflate's
    // output does not depend on how its input arrives between flushes: the
    // bytes are those of flushChunked over the same input.
    int flushChunkedFrom(Reader read, void* context, size_t count, TaskPool* pool, const Chunks** output);

    // zlib's text for the last failed start or deflate, or null.
    const char* message() const { return mStream.msg; }

    // "zlib error <code>", followed by zlib's message between open and close
    // when there is one: the reason that the owners' error texts give.
    static std::string describe(int code, const char* message, const char* open, const char* close);

    // zlib's own state of the stream, for the deflate calls an owner makes
    // itself; the conversion lets an owner's array of streams stand where
    // zlib's type is wanted.
    z_stream& zstream() { return mStream; }
    operator z_stream&() { return mStream; }

private:
    struct ChunkJob;
    static void runChunk(void* context, size_t index);
    int flushJob(ChunkJob& job, TaskPool* pool, const Chunks** output);
    // The stream the next input continues: mStream while it holds the
    // client's history, else mRaw primed with mHistory. Z_OK or zlib's error.
    int currentStream(z_stream** stream);
    // Keeps the last KWindowBytes of the job's input, which the client now
    // holds.
    void keepHistory(const ChunkJob& job);

    z_stream mStream{};
    const int mLevel;
    const Allocator mAllocator;
    bool mStarted = false;  // deflateInit succeeded and deflateEnd has not run since
    // After a parallel flush mStream's window lacks input the client holds:
    // input continues on mRaw, a raw deflater primed with mHistory.
    z_stream mRaw{};
    bool mRawStarted = false;
    bool mOnRaw = false;            // input continues on mRaw rather than mStream
    bool mRawPrimed = false;        // mRaw holds mHistory as its window
    std::vector<uint8_t> mHistory;  // the client's last window of input, after a parallel flush
};

}  // namespace Tavro
