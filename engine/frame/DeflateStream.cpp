#include "engine/frame/DeflateStream.h"

#include "engine/frame/TaskPool.h"

#include <algorithm>
#include <cstring>

namespace Tavro {

namespace {

// Added to deflateBound's figure for the first call: room for the sync-flush
// marker, which the bound does not count.
constexpr size_t KFlushSlack = 64;
// Least output room of every call after the first, so that a sync flush never
// stops for want of room inside its marker.
constexpr size_t KMinRoom = 4096;
// Largest input or output piece of one deflate call (zlib counts in 32 bits).
constexpr size_t KMaxPiece = size_t(1) << 30;
// Most output room of a chunk's first deflate call; the buffer doubles from
// there when its data needs more.
constexpr size_t KFirstRoomBytes = 256 * 1024;
// Deflate's window: the history a chunk is primed with.
constexpr size_t KWindowBytes = 32768;
// The window and memory level of deflateInit, for the raw deflaters that
// continue its stream.
constexpr int KRawWindowBits = -15;
constexpr int KMemLevel = 8;

int startRaw(z_stream& stream, int level) {
    return deflateInit2(&stream, level, Z_DEFLATED, KRawWindowBits, KMemLevel, Z_DEFAULT_STRATEGY);
}

// The raw deflater of a pool thread for the chunks it is given; kept for the
// thread's life and primed afresh for every chunk.
struct ThreadDeflater {
    z_stream stream{};
    int level = 0;
    bool started = false;

    ~ThreadDeflater() {
        if (started) deflateEnd(&stream);
    }
    // Ready to continue a stream of the given level after dictionary.
    int prime(int wanted, const uint8_t* dictionary, size_t length) {
        if (started && level != wanted) {
            deflateEnd(&stream);
            started = false;
        }
        int result = Z_OK;
        if (!started) {
            stream = z_stream{};
            result = startRaw(stream, wanted);
            started = result == Z_OK;
            level = wanted;
        } else {
            result = deflateReset(&stream);
        }
        if (result != Z_OK) return result;
        return deflateSetDictionary(&stream, dictionary, uInt(length));
    }
};

// flushStream's work over count bytes that input(done, most, &got) hands out
// a piece at a time: every piece but the last deflated with Z_NO_FLUSH, the
// last with Z_SYNC_FLUSH.
template <typename Input, typename Bytes>
int flushPieces(z_stream& stream, size_t count, Input&& input, Bytes& out, size_t* produced, size_t firstRoom,
                DeflateStream::DeflateCall deflateCall, void* context) {
    *produced = 0;
    if (count == 0) return Z_OK;
    const size_t room = firstRoom ? firstRoom : size_t(deflateBound(&stream, uLong(count))) + KFlushSlack;
    // Grown with headroom: the bound moves by a few bytes once the stream has
    // history, which must not cost a reallocation on the next input.
    if (out.size() < room) out.resize(room + room / 16);

    int result = Z_OK;
    size_t n = 0;
    bool firstCall = true;
    for (size_t done = 0; done < count && result == Z_OK;) {
        size_t piece = 0;
        const uint8_t* data = input(done, std::min(count - done, KMaxPiece), &piece);
        const int mode = done + piece == count ? Z_SYNC_FLUSH : Z_NO_FLUSH;
        stream.next_in = const_cast<Bytef*>(data);
        stream.avail_in = uInt(piece);
        for (bool again = false;; again = true) {
            size_t avail = out.size() - n;
            if (firstCall) {
                avail = std::min(avail, room);
                firstCall = false;
            } else if (avail < KMinRoom) {
                out.resize(std::max(out.size() * 2, n + KMinRoom));
                avail = out.size() - n;
            }
            avail = std::min(avail, KMaxPiece);
            stream.next_out = out.data() + n;
            stream.avail_out = uInt(avail);
            const int rc = deflateCall ? deflateCall(context, mode) : deflate(&stream, mode);
            n += avail - stream.avail_out;
            // A call after one that filled its room may find nothing left to
            // do: that is completion, not a failure.
            const bool nothingLeft = rc == Z_BUF_ERROR && again && stream.avail_in == 0;
            if (!nothingLeft && rc != Z_OK && rc != Z_STREAM_END) {
                result = rc;
                break;
            }
            // Only when deflate leaves room unused, holding no input and no
            // output, is every byte of this piece out.
            unsigned pending = 0;
            deflatePending(&stream, &pending, nullptr);
            if (nothingLeft || (stream.avail_out != 0 && stream.avail_in == 0 && pending == 0)) break;
        }
        done += piece;
    }
    // The stream keeps no pointer into the caller's buffers.
    stream.next_in = nullptr;
    stream.avail_in = 0;
    stream.next_out = nullptr;
    stream.avail_out = 0;
    if (result == Z_OK) *produced = n;
    return result;
}

}  // namespace

struct DeflateStream::ChunkJob {
    z_stream* first = nullptr;  // the stream that deflates chunk 0
    int level = 0;
    const uint8_t* data = nullptr;  // the whole input, or null: read hands it out
    Reader read = nullptr;
    void* readContext = nullptr;
    size_t count = 0;
    size_t chunks = 0;
    Chunks* out = nullptr;
    int results[TaskPool::KMaxThreads] = {};

    size_t begin(size_t index) const { return count * index / chunks; }

    // The input from offset on: at least one and at most length bytes
    // (*got of them).
    const uint8_t* input(size_t offset, size_t length, size_t* got) const {
        if (data) {
            *got = length;
            return data + offset;
        }
        return read(readContext, offset, length, got);
    }

    // Copies input [offset, offset + length) into dst.
    void copy(size_t offset, size_t length, uint8_t* dst) const {
        while (length > 0) {
            size_t got = 0;
            const uint8_t* piece = input(offset, length, &got);
            std::memcpy(dst, piece, got);
            dst += got;
            offset += got;
            length -= got;
        }
    }
};

DeflateStream::DeflateStream(int level) : DeflateStream(level, Allocator{}) {}

DeflateStream::DeflateStream(int level, const Allocator& allocator) : mLevel(level), mAllocator(allocator) {}

DeflateStream::~DeflateStream() {
    reset();
}

int DeflateStream::start() {
    if (mStarted) return Z_OK;
    mStream = z_stream{};
    mStream.zalloc = mAllocator.alloc;
    mStream.zfree = mAllocator.free;
    mStream.opaque = mAllocator.opaque;
    const int result = deflateInit(&mStream, mLevel);
    mStarted = result == Z_OK;
    return result;
}

void DeflateStream::reset() {
    if (mStarted) deflateEnd(&mStream);
    mStarted = false;
    if (mRawStarted) deflateEnd(&mRaw);
    mRawStarted = false;
    mOnRaw = false;
    mRawPrimed = false;
}

int DeflateStream::currentStream(z_stream** stream) {
    const int started = start();
    if (started != Z_OK) return started;
    if (!mOnRaw) {
        *stream = &mStream;
        return Z_OK;
    }
    if (!mRawPrimed) {
        int result = Z_OK;
        if (!mRawStarted) {
            mRaw = z_stream{};
            mRaw.zalloc = mAllocator.alloc;
            mRaw.zfree = mAllocator.free;
            mRaw.opaque = mAllocator.opaque;
            result = startRaw(mRaw, mLevel);
            mRawStarted = result == Z_OK;
        } else {
            result = deflateReset(&mRaw);
        }
        if (result == Z_OK) result = deflateSetDictionary(&mRaw, mHistory.data(), uInt(mHistory.size()));
        if (result != Z_OK) return result;
        mRawPrimed = true;
    }
    *stream = &mRaw;
    return Z_OK;
}

void DeflateStream::keepHistory(const ChunkJob& job) {
    const size_t keep = std::min(job.count, KWindowBytes);
    mHistory.resize(keep);
    job.copy(job.count - keep, keep, mHistory.data());
}

int DeflateStream::flush(const uint8_t* data, size_t count, std::vector<uint8_t>& out, size_t* produced,
                         size_t firstRoom, DeflateCall deflateCall, void* context) {
    *produced = 0;
    z_stream* stream = nullptr;
    const int ready = currentStream(&stream);
    if (ready != Z_OK) return ready;
    return flushStream(*stream, data, count, out, produced, firstRoom, deflateCall, context);
}

void DeflateStream::runChunk(void* context, size_t index) {
    ChunkJob& job = *static_cast<ChunkJob*>(context);
    const size_t begin = job.begin(index);
    const size_t length = job.begin(index + 1) - begin;
    OutputBytes& part = job.out->parts[index];
    size_t& produced = job.out->sizes[index];
    // Room for a quarter of the input at first, at most KFirstRoomBytes: a
    // chunk's output grows only as far as its data needs, so screens that
    // compress well keep small buffers.
    const size_t room = std::min(length / 4, KFirstRoomBytes) + KMinRoom;
    auto chunkInput = [&job, begin](size_t done, size_t most, size_t* got) {
        return job.input(begin + done, most, got);
    };
    if (index == 0) {
        job.results[0] = flushPieces(*job.first, length, chunkInput, part, &produced, room, nullptr, nullptr);
        return;
    }
    thread_local ThreadDeflater deflater;
    // Chunks after the first start at least KMinChunkBytes in: a whole window
    // of this input lies before them.
    const size_t history = std::min(begin, KWindowBytes);
    const uint8_t* dictionary = job.data ? job.data + begin - history : nullptr;
    if (!dictionary) {
        thread_local std::vector<uint8_t> window(KWindowBytes);
        job.copy(begin - history, history, window.data());
        dictionary = window.data();
    }
    int result = deflater.prime(job.level, dictionary, history);
    if (result == Z_OK)
        result = flushPieces(deflater.stream, length, chunkInput, part, &produced, room, nullptr, nullptr);
    job.results[index] = result;
}

int DeflateStream::flushChunked(const uint8_t* data, size_t count, TaskPool* pool, const Chunks** output) {
    ChunkJob job;
    job.data = data;
    job.count = count;
    return flushJob(job, pool, output);
}

int DeflateStream::flushChunkedFrom(Reader read, void* context, size_t count, TaskPool* pool,
                                    const Chunks** output) {
    ChunkJob job;
    job.read = read;
    job.readContext = context;
    job.count = count;
    return flushJob(job, pool, output);
}

int DeflateStream::flushJob(ChunkJob& job, TaskPool* pool, const Chunks** output) {
    thread_local Chunks result;
    *output = &result;
    result.count = 0;
    result.total = 0;
    if (result.parts.size() < size_t(TaskPool::KMaxThreads)) {
        result.parts.resize(size_t(TaskPool::KMaxThreads));
        result.sizes.resize(size_t(TaskPool::KMaxThreads));
    }
    z_stream* stream = nullptr;
    const int ready = currentStream(&stream);
    if (ready != Z_OK) return ready;

    const size_t threads = pool ? size_t(pool->threads()) : 1;
    const size_t chunks = std::clamp<size_t>(job.count / KMinChunkBytes, 1, threads);
    job.first = stream;
    job.level = mLevel;
    job.chunks = chunks;
    job.out = &result;
    if (chunks == 1) {
        runChunk(&job, 0);
    } else {
        pool->run(&DeflateStream::runChunk, &job, chunks);
    }
    for (size_t i = 0; i < chunks; ++i) {
        if (job.results[i] != Z_OK) return job.results[i];
    }
    for (size_t i = 0; i < chunks; ++i)
        result.total += result.sizes[i];
    result.count = chunks;
    if (chunks > 1) {
        // The stream deflated only the first chunk: what follows continues
        // from the window the client holds now.
        keepHistory(job);
        mOnRaw = true;
        mRawPrimed = false;
    }
    return Z_OK;
}

int DeflateStream::flushStream(z_stream& stream, const uint8_t* data, size_t count, std::vector<uint8_t>& out,
                               size_t* produced, size_t firstRoom, DeflateCall deflateCall, void* context) {
    auto whole = [data](size_t done, size_t most, size_t* got) {
        *got = most;
        return data + done;
    };
    return flushPieces(stream, count, whole, out, produced, firstRoom, deflateCall, context);
}

std::string DeflateStream::describe(int code, const char* message, const char* open, const char* close) {
    std::string text = "zlib error " + std::to_string(code);
    if (message) text += std::string(open) + message + close;
    return text;
}

}  // namespace Tavro
