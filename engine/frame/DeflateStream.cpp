#include "engine/frame/DeflateStream.h"

#include <algorithm>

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

}  // namespace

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
}

int DeflateStream::flush(const uint8_t* data, size_t count, std::vector<uint8_t>& out, size_t* produced,
                         size_t firstRoom, DeflateCall deflateCall, void* context) {
    *produced = 0;
    const int started = start();
    if (started != Z_OK) return started;
    return flushStream(mStream, data, count, out, produced, firstRoom, deflateCall, context);
}

int DeflateStream::flushStream(z_stream& stream, const uint8_t* data, size_t count, std::vector<uint8_t>& out,
                               size_t* produced, size_t firstRoom, DeflateCall deflateCall, void* context) {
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
        const size_t piece = std::min(count - done, KMaxPiece);
        const int mode = done + piece == count ? Z_SYNC_FLUSH : Z_NO_FLUSH;
        stream.next_in = const_cast<Bytef*>(data + done);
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

std::string DeflateStream::describe(int code, const char* message, const char* open, const char* close) {
    std::string text = "zlib error " + std::to_string(code);
    if (message) text += std::string(open) + message + close;
    return text;
}

}  // namespace Tavro
