/*
 * Measures the accessory link by exchanging frames with the tablet and prints the results on
 * standard output. A private host hands its pipe over through a shared slot, the client's Hello is
 * answered with a HelloAck, and then both measuring phases send Pings whose body starts with a
 * sequence number. The pipe's callbacks parse incoming frames into one BenchState under its mutex
 * and signal its condition variable, on which the calling thread waits. The Hello must come first,
 * because it decides whether later frames carry a session id. On the way out the pipe is stopped
 * before the host.
 */
#include "engine/core/UsbBench.h"

#include "engine/link/ByteQueue.h"
#include "engine/link/IUsbPipe.h"
#include "engine/link/UsbAoaHost.h"
#include "engine/link/UsbDiag.h"
#include "engine/link/UsbSession.h"
#include "shared/ByteOrder.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace Tavro {

namespace {

using namespace UsbSession;
using Clock = std::chrono::steady_clock;

constexpr int KLatencyRounds = 50;
constexpr uint64_t KMaxUnanswered = 3;  // throughput frames in flight beyond this wait for Pongs
constexpr size_t KFrameOverhead = 20;   // header and sequence number per bulk frame, in the MiB figure

// Flushes after each write so that progress shows at once even when stdout is a file or a pipe;
// the bench may then wait many seconds before its next line.
void out(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

void line(const std::string& text) {
    out(text + "\n");
}

// What the pipe's reader learns from the client. Shared with the pipe
// callbacks, so a late callback never touches a finished bench.
struct BenchState {
    std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    ByteQueue rx;
    bool helloSeen = false;
    bool legacy = false;
    bool gone = false;
    uint64_t pongCount = 0;  // every Pong received
    uint64_t lastPong = 0;   // largest sequence number echoed
    uint64_t sessionId = 0;
    bool useSession = false;

    // Parses every complete frame; the caller holds mutex.
    void parseLocked() {
        // Tells the older protocol by its first four bytes. With fewer than four the question
        // stays open until more arrive, and once a Hello has been parsed the test is never made
        // again.
        if (!helloSeen && !legacy && rx.unread() >= 4 && std::memcmp(rx.front(), KMagic, 4) != 0) {
            legacy = true;
            rx.clear();
            return;
        }
        // An incomplete frame stays in rx untouched and is tried again when more bytes arrive. The
        // loop condition guarantees a full header, so the subtraction below cannot wrap.
        while (rx.unread() >= KHeaderBytes) {
            uint8_t type = 0;
            uint32_t length = 0;
            if (checkHeader(rx.front(), &type, &length) != HeaderCheck::Ok) return;
            if (rx.unread() - KHeaderBytes < length) return;
            // The payload pointer refers into rx, so the frame has to be handled before its bytes
            // are consumed.
            handleFrame(type, rx.front() + KHeaderBytes, length);
            rx.consume(KHeaderBytes + length);
        }
    }

    void handleFrame(uint8_t type, const uint8_t* payload, uint32_t length) {
        switch (Type(type)) {
            case Type::Hello:
                // The capabilities sit at offset 2 and the session id at offset 7, so the id is
                // read only from a payload of at least KHelloPayload bytes. A shorter Hello still
                // counts as seen, but frames then go without a prefix and the id is 0.
                if (length >= KHelloMinPayload) {
                    const uint32_t caps = loadLe32(payload + 2);
                    useSession = length >= KHelloPayload && (caps & KCapPrefix) != 0;
                    sessionId = length >= KHelloPayload ? loadLe64(payload + 7) : 0;
                }
                helloSeen = true;
                return;
            case Type::Goodbye:
                gone = true;
                return;
            case Type::Pong:
                ++pongCount;
                if (useSession) {
                    // With a session in force, a Pong that lacks this session's id is counted but
                    // does not move lastPong. Otherwise the prefix is stepped over, so that the
                    // sequence number is at the start of the payload in both modes.
                    if (length < KPrefixBytes || loadLe64(payload) != sessionId) return;
                    payload += KPrefixBytes;
                    length -= uint32_t(KPrefixBytes);
                }
                // Taking the maximum keeps a late or repeated Pong from moving lastPong backwards.
                if (length >= 8) lastPong = std::max(lastPong, loadLe64(payload));
                return;
            default:
                return;
        }
    }
};

// The bench's use of the accessory pipe: a reader that parses the client's
// frames into the shared state, and a disconnected callback that marks the
// client gone.
class Bench {
public:
    explicit Bench(std::shared_ptr<IUsbPipe> pipe) : mPipe(std::move(pipe)) {}
    ~Bench() { stop(); }

    bool start() {
        // The callbacks own the state but hold the pipe only weakly: a strong reference stored
        // inside the pipe's own callback would be a cycle that keeps the pipe alive.
        const std::shared_ptr<BenchState> state = mState;
        const std::weak_ptr<IUsbPipe> weakPipe = mPipe;
        mPipe->setReadyReadCb([state, weakPipe] {
            const std::shared_ptr<IUsbPipe> pipe = weakPipe.lock();
            if (!pipe) return;
            std::lock_guard<std::mutex> lock(state->mutex);
            const int64_t available = pipe->bytesAvailable();
            if (available > 0) {
                // Room for everything available is appended first and the part not filled is cut
                // off again. With 512 bytes available and 300 read, 212 are dropped; a negative
                // result is clamped to 0, so all 512 go.
                uint8_t* tail = state->rx.appendUninitialised(size_t(available));
                const int64_t got = pipe->read(tail, available);
                state->rx.dropTail(size_t(available - std::clamp<int64_t>(got, 0, available)));
            }
            state->parseLocked();
            state->changed.notify_all();
        });
        mPipe->setDisconnectedCb([state] {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->gone = true;
            state->changed.notify_all();
        });
        return mPipe->start();
    }

    void stop() {
        if (!mPipe) return;
        // The callbacks are cleared before the pipe stops. Releasing the pipe at the end makes a
        // second call do nothing, so an explicit stop followed by the destructor is fine, and send
        // returns false from then on.
        mPipe->setReadyReadCb({});
        mPipe->setDisconnectedCb({});
        mPipe->setErrorCb({});
        mPipe->stop();
        mPipe.reset();
    }

    BenchState& state() { return *mState; }

    // Writes one frame whole; false on a short or failed write.
    bool send(const uint8_t* frame, size_t size) {
        return mPipe && mPipe->write(frame, int64_t(size)) == int64_t(size);
    }

    // A frame of this type whose payload is the session id (when in force)
    // followed by body; built into frame, which is resized as needed.
    void build(std::vector<uint8_t>& frame, Type type, const uint8_t* body, size_t bodySize) {
        // Reads the session mode that the Hello set, so it gives the right layout only after the
        // Hello has been parsed. An 8-byte body makes a payload of 8 bytes without a session and 8
        // + KPrefixBytes with one.
        const bool prefixed = mState->useSession;
        const size_t payload = bodySize + (prefixed ? KPrefixBytes : 0);
        frame.resize(KHeaderBytes + payload);
        writeHeader(frame.data(), type, uint32_t(payload));
        uint8_t* p = frame.data() + KHeaderBytes;
        if (prefixed) {
            storeLe64(p, mState->sessionId);
            p += KPrefixBytes;
        }
        if (bodySize > 0) std::memcpy(p, body, bodySize);
    }

private:
    std::shared_ptr<IUsbPipe> mPipe;
    std::shared_ptr<BenchState> mState = std::make_shared<BenchState>();
};

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Keeps a single Ping in flight per round and stops at the first failed send or missing answer,
// reporting the rounds completed so far. The sequence counter belongs to the caller, so the
// throughput phase goes on numbering where this one ends.
void measureLatency(Bench& bench, const UsbBenchTiming& timing, uint64_t& sequence) {
    BenchState& s = bench.state();
    std::vector<double> samples;
    std::vector<uint8_t> frame;
    for (int round = 0; round < KLatencyRounds; ++round) {
        ++sequence;
        uint8_t value[8];
        storeLe64(value, sequence);
        bench.build(frame, Type::Ping, value, sizeof value);
        const Clock::time_point sentAt = Clock::now();
        if (!bench.send(frame.data(), frame.size())) break;
        std::unique_lock<std::mutex> lock(s.mutex);
        // The predicate is tested before sleeping, so a Pong that arrived between the send and the
        // lock is not missed. A departing client also ends the wait, hence the second check of
        // lastPong below.
        const bool answered = s.changed.wait_for(lock, std::chrono::milliseconds(timing.pongWaitMs),
                                                 [&] { return s.lastPong >= sequence || s.gone; });
        if (!answered || s.lastPong < sequence) break;
        samples.push_back(msSince(sentAt));
    }
    if (samples.empty()) {
        line("  latency: no answer");
        return;
    }
    std::sort(samples.begin(), samples.end());
    char text[160];
    // The median is the element at size / 2 of the sorted samples: index 25, the 26th smallest,
    // for 50 samples. A single sample serves as all three figures.
    std::snprintf(text, sizeof text, "  latency: %.2f ms best, %.2f ms median, %.2f ms worst (%zu samples)\n",
                  samples.front(), samples[samples.size() / 2], samples.back(), samples.size());
    out(text);
}

// Keeps a small window of large Pings outstanding and derives the rate from the Pongs that come
// back, not from what was written.
void measureThroughput(Bench& bench, const UsbBenchTiming& timing, int seconds, int frameKib,
                       uint64_t& sequence) {
    BenchState& s = bench.state();
    const size_t frameBytes = size_t(frameKib) * 1024;
    // One frame buffer for the whole run: only the sequence number changes.
    std::vector<uint8_t> frame;
    {
        std::vector<uint8_t> body(frameBytes, 0);
        bench.build(frame, Type::Ping, body.data(), body.size());
    }
    // Points at the first 8 bytes of the body, behind the session prefix if build wrote one. It
    // stays valid only while frame is not resized.
    uint8_t* sequenceField = frame.data() + KHeaderBytes + (s.useSession ? KPrefixBytes : 0);

    uint64_t base = 0;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Pongs of the latency phase are already in the counter; subtracting this starting value
        // leaves them out.
        base = s.pongCount;
    }
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::seconds(seconds);
    uint64_t sent = 0;
    for (;;) {
        uint64_t seen = 0;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (s.gone) break;
            seen = s.pongCount;
        }
        // The deadline is tested only between waits, so a run can last longer than asked; the rate
        // is therefore computed from the measured time.
        if (Clock::now() >= end) break;
        // The limit is inclusive: with no Pong yet, frames go out at sent = 0, 1, 2 and 3, and the
        // fourth fills the window.
        while (sent - (seen - base) <= KMaxUnanswered) {
            ++sequence;
            storeLe64(sequenceField, sequence);
            if (!bench.send(frame.data(), frame.size())) break;
            ++sent;
        }
        std::unique_lock<std::mutex> lock(s.mutex);
        const bool moved = s.changed.wait_for(lock, std::chrono::milliseconds(timing.stallWaitMs),
                                              [&] { return s.pongCount > seen || s.gone; });
        // If the client left but a new Pong came in first, the loop goes round once more and ends
        // at the check of gone at its top.
        if (!moved || (s.gone && s.pongCount == seen)) {
            if (!s.gone) line("  the client stopped answering");
            break;
        }
    }

    const double elapsed = msSince(start) / 1000.0;
    uint64_t frames = 0;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        frames = s.pongCount - base;
    }
    // 400 frames of 256 KiB give 400 * 262164 / 1048576 = 100.0 MiB, which over 10 s prints as
    // 10.00.
    const double mib = double(frames) * double(frameBytes + KFrameOverhead) / 1048576.0;
    char text[200];
    std::snprintf(text, sizeof text, "  throughput: %.2f MB/s (%.1f MiB in %.1f s, %llu frames of %zu KiB)\n",
                  elapsed > 0 ? mib / elapsed : 0.0, mib, elapsed, (unsigned long long)frames,
                  size_t(frameKib));
    out(text);
    line(
        "  (USB 2.0 high speed peaks near 40 MB/s; full speed, which means a bad cable or hub, near 1 MB/s)");
}

// Waits for the client's Hello and answers it; false without a session.
bool establishSession(Bench& bench, const UsbBenchTiming& timing) {
    BenchState& s = bench.state();
    uint64_t sessionId = 0;
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        s.changed.wait_for(lock, std::chrono::milliseconds(timing.sessionWaitMs),
                           [&] { return s.helloSeen || s.legacy || s.gone; });
        // A client that has already gone counts as no session even if its Hello arrived.
        if (s.gone || (!s.helloSeen && !s.legacy)) return false;
        if (!s.helloSeen) {
            line(
                "  the client speaks the older TVCT protocol, which has\n"
                "  no frame this bench can borrow. Update the client.");
            return false;
        }
        sessionId = s.sessionId;
    }
    uint8_t ack[KHelloFrameBytes];
    // The acknowledgement returns the client's own session id, or 0 if its Hello carried none.
    writeHello(ack, Type::HelloAck, sessionId);
    return bench.send(ack, sizeof ack);
}

}  // namespace

int usbBench(int seconds, int frameKib) {
    return usbBench(seconds, frameKib, {}, UsbBenchTiming{});
}

int usbBench(int seconds, int frameKib, std::shared_ptr<UsbApi> api, const UsbBenchTiming& timing) {
    seconds = std::max(1, seconds);
    // The lower bound also guarantees that the 8-byte sequence number fits into the body.
    frameKib = std::clamp(frameKib, 4, 4096);
    line("USB bench: waiting for a KX-3...");

    struct PipeSlot {
        std::mutex mutex;  // guards pipe
        std::condition_variable ready;
        std::shared_ptr<IUsbPipe> pipe;
    };
    // Shared with the callback, so one that fires after the wait below has timed out still finds a
    // live slot.
    const auto slot = std::make_shared<PipeSlot>();
    UsbAoaHost host(std::move(api));
    host.setPipeReadyCallback([slot](uint64_t, std::shared_ptr<UsbAoaPipe> pipe) {
        std::lock_guard<std::mutex> lock(slot->mutex);
        slot->pipe = std::move(pipe);
        slot->ready.notify_all();
    });
    if (!host.start()) {
        line("could not start the USB host");
        return 1;
    }

    std::shared_ptr<IUsbPipe> pipe;
    {
        std::unique_lock<std::mutex> lock(slot->mutex);
        slot->ready.wait_for(lock, std::chrono::milliseconds(timing.pipeWaitMs),
                             [&] { return slot->pipe != nullptr; });
        pipe = slot->pipe;
    }
    if (!pipe) {
        const UsbStatus status = host.status();
        out("no accessory pipe: " + usbFaultMessage(status.fault) + "\n");
        if (!status.detail.empty()) out("  " + status.detail + "\n");
        host.stop();
        return 1;
    }

    Bench bench(pipe);
    if (!bench.start()) {
        line("could not start the pipe");
        bench.stop();
        host.stop();
        return 1;
    }
    line("cable up. Tap Connect in the KX-3 app...");

    if (!establishSession(bench, timing)) {
        line("no client session");
        bench.stop();
        host.stop();
        return 2;
    }
    out("session up.\n");

    uint64_t sequence = 0;
    measureLatency(bench, timing, sequence);
    measureThroughput(bench, timing, seconds, frameKib, sequence);

    // The Goodbye must precede stop, which releases the pipe. Its result is ignored, since the
    // measurements are already printed.
    std::vector<uint8_t> goodbye;
    const uint8_t reason = uint8_t(Reason::Normal);
    bench.build(goodbye, Type::Goodbye, &reason, 1);
    bench.send(goodbye.data(), goodbye.size());
    bench.stop();
    host.stop();
    return 0;
}

}  // namespace Tavro
