#pragma once
// Plays the engine for the capture service program: creates the frame
// segment as the engine does (generation 1, the request block written), binds
// and listens on the capture socket, starts the built TavroCaptureService
// with its eight arguments, accepts its connection, speaks CaptureMsg with
// it, takes frames with FrameShm::Consumer::take, replaces the segment with
// NewSegment, and reads the program's standard output and error as lines.
//
// Every wait has a deadline. Names (segment, socket) are unique per harness
// and removed at the end; a service still running then is killed by pid.
// Names left behind by test processes that died (killed at a time-out) are
// removed when the next harness is made.
//
// Threads: one test thread uses a harness; a thread of its own reads the
// program's output.

#include "shared/CaptureMsg.h"
#include "shared/FrameShm.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace Tavro::test {

using Millis = std::chrono::milliseconds;

struct CaptureServiceOptions {
    std::string program;        // the built TavroCaptureService
    uint32_t slotWidth = 1584;  // the segment's slots hold frames this large
    uint32_t slotHeight = 1184;
    // The request block written before the start (width or height 0: none).
    uint32_t requestWidth = 1584;
    uint32_t requestHeight = 1184;
    FrameShm::Pixels requestPixels = FrameShm::Pixels::BGRA32;
    uint32_t requestIntervalUs = 16667;
    // The eight arguments after socket path and segment name.
    std::string virtualCursor = "1";
    std::string hideCursor = "0";
    std::string backend = "auto";
    std::string fpsLimit = "0";
    std::string osDamage = "0";
    std::string altScale = "0";
    std::vector<std::string> extraArgs;  // after the eighth
    bool useRawArgs = false;             // give the program rawArgs instead of the eight
    std::vector<std::string> rawArgs;
    std::vector<std::string> env;    // "NAME=value" added to the environment
    std::string socketPath;          // empty: a unique one under /tmp
    std::string segmentName;         // generation 1's name; empty: a unique base, ".", 1
    std::string shmArgument;         // the segment name given to the program; empty: segmentName
    bool expectConnection = true;    // wait for the service to connect
    uid_t segmentOwner = uid_t(-1);  // hands the first segment to this user (mode 0666); -1 keeps it
};

// Removes entries of dir whose names start with one of prefixes followed by
// the id of a process that no longer runs (digits after the prefix, any
// letters first skipped): what a killed test process left behind.
void removeLeftoversOfDeadProcesses(const std::string& dir, const std::vector<std::string>& prefixes);

class CaptureHarness {
public:
    enum class Stream { Out, Err, Any };

    CaptureHarness();
    ~CaptureHarness();
    CaptureHarness(const CaptureHarness&) = delete;
    CaptureHarness& operator=(const CaptureHarness&) = delete;

    // Segment, socket, program, connection (within 5 s when expected).
    // False with *error naming the step.
    bool start(const CaptureServiceOptions& options, std::string* error);
    pid_t pid() const { return mPid; }
    int connection() const { return mConn; }

    // --- Socket ----------------------------------------------------------
    bool send(const CaptureMsg& msg);
    // Raw bytes, for split and coalesced messages.
    bool sendBytes(const void* data, size_t size);
    // The next message of kind that no earlier waitMessage returned, reading
    // more until one arrives (true, *out) or the deadline passes.
    bool waitMessage(uint32_t kind, Millis timeout, CaptureMsg* out = nullptr);
    // Reads messages until one of kind with value has been received (at any
    // time so far).
    bool waitMessageValue(uint32_t kind, uint32_t value, Millis timeout);
    // Reads messages until pred holds for the list received so far.
    bool waitMessages(const std::function<bool(const std::vector<CaptureMsg>&)>& pred, Millis timeout);
    // Reads whatever arrives for a while (to show that something does not).
    void pump(Millis duration);
    // Every message received so far, and its receive time.
    const std::vector<CaptureMsg>& received() const { return mReceived; }
    const std::vector<std::chrono::steady_clock::time_point>& receivedAt() const { return mReceivedAt; }
    size_t count(uint32_t kind) const;
    // Closes the engine's end: the service sees end of file.
    void closeConnection();
    // True once the service's end of the socket is closed (end of file).
    bool waitSocketClosed(Millis timeout);

    // --- Segment ---------------------------------------------------------
    const std::string& segmentName() const { return mSegmentName; }
    uint32_t generation() const { return mGeneration; }
    FrameShm::Layout* segment() const { return mMapping.layout(); }
    uint64_t slotBytes() const { return mSlotBytes; }
    bool writeRequest(uint32_t width, uint32_t height, FrameShm::Pixels pixels, uint32_t intervalUs);
    // The newest published slot, if any (the engine's take).
    bool take(FrameShm::Consumer::Frame* frame, std::string* refusal = nullptr);
    // Receives messages until a take succeeds or the deadline passes.
    bool waitFrame(FrameShm::Consumer::Frame* frame, Millis timeout);
    // The engine's replacement: unlinks the current segment, creates the
    // next generation for width x height under name (empty: the base name
    // and the generation), writes the request block, and sends NewSegment
    // unless told not to.
    bool newSegment(uint32_t width, uint32_t height, const std::string& name = {}, bool announce = true);
    // A copy of the cursor block's complete image (FrameShm::readCursor).
    bool readCursor(FrameShm::CursorImage* image, std::vector<uint8_t>* pixels);

    // --- Program ---------------------------------------------------------
    // Waits for a line containing needle on the stream; *line gets it.
    bool waitLine(const std::string& needle, Millis timeout, Stream stream = Stream::Any,
                  std::string* line = nullptr);
    // Waits for a line for which pred holds.
    bool waitLineWhere(const std::function<bool(const std::string&)>& pred, Millis timeout, Stream stream,
                       std::string* line = nullptr);
    // Waits until at least count lines on the stream contain needle.
    bool waitLineCount(const std::string& needle, size_t count, Millis timeout, Stream stream = Stream::Any);
    std::vector<std::string> lines(Stream stream) const;
    size_t countLines(const std::string& needle, Stream stream = Stream::Any) const;
    // Waits for the program to exit; *status is its exit code (-1 when a
    // signal ended it).
    bool waitExit(Millis timeout, int* status);
    void signal(int sig);
    bool running() const { return mPid > 0 && !mExited; }

private:
    bool receiveOne(Millis timeout);
    void readOutput(int outFd, int errFd);
    void freeSegment();

    static int sSerial;
    int mSerial = 0;
    std::string mSocketPath;
    std::string mSegmentBase;
    std::string mSegmentName;
    uint32_t mGeneration = 0;
    uint64_t mSlotBytes = 0;
    FrameShm::Mapping mMapping;
    FrameShm::Consumer mConsumer;
    int mListen = -1;
    int mConn = -1;
    CaptureMsgReader mReader;
    std::vector<CaptureMsg> mReceived;
    std::vector<std::chrono::steady_clock::time_point> mReceivedAt;
    std::vector<size_t> mReturned;  // per kind: index after the last message waitMessage returned
    bool mPeerClosed = false;

    pid_t mPid = -1;
    bool mExited = false;
    int mExitStatus = 0;

    mutable std::mutex mLinesMutex;  // guards mOut, mErr
    std::condition_variable mLinesChanged;
    std::vector<std::string> mOut;
    std::vector<std::string> mErr;
    std::thread mOutputThread;
};

}  // namespace Tavro::test
