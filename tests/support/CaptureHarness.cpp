/*
 * Runs a child program against a shared memory segment and a Unix socket that exist before it is
 * spawned, and records what it says. Two paths bring data in: a thread splits the program's output
 * into lines under mLinesMutex, while socket messages are read only when the test thread waits,
 * each wait ending in receiveOne, which appends to mReceived. The waits test what is already
 * recorded before they read more, so something that arrived early still satisfies them. start
 * comes before the calls that use the segment or the connection; the destructor ends the child
 * before it joins the output thread and releases the socket and segment.
 */
#include "tests/support/CaptureHarness.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Tavro::test {
namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, rounded down: 0.9 ms left gives 0, which callers take as time over. It is
// never negative, because poll would read that as waiting without limit.
int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

// Splits complete lines off buffer into lines.
void takeLines(std::string& buffer, std::vector<std::string>& lines) {
    // With "ab\ncd\ne", start moves 0, 3, 6: "ab" and "cd" are added without their newlines, and
    // "e" stays in the buffer until the rest of its line is read.
    size_t start = 0;
    for (size_t nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n', start)) {
        lines.push_back(buffer.substr(start, nl - start));
        start = nl + 1;
    }
    buffer.erase(0, start);
}

// Signal 0 sends nothing and only tests for the process. Any error but ESRCH, such as EPERM for
// another user's process, counts as running, so in doubt its files stay.
bool processRuns(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

}  // namespace

void removeLeftoversOfDeadProcesses(const std::string& dir, const std::vector<std::string>& prefixes) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        // The first prefix that matches settles the entry, whether or not it is removed; hence the
        // breaks below.
        for (const std::string& prefix : prefixes) {
            if (name.compare(0, prefix.size(), prefix) != 0) continue;
            size_t at = prefix.size();
            while (at < name.size() && std::isalpha(static_cast<unsigned char>(name[at])))
                ++at;
            const size_t digits = at;
            while (at < name.size() && std::isdigit(static_cast<unsigned char>(name[at])))
                ++at;
            // No digits means no process id. At most nine digits are accepted, so the number fits
            // a 32-bit pid_t. For "TavroShmTest1234h2.1" the digits are "1234", ended by the "h".
            if (at == digits || at - digits > 9) break;
            const pid_t pid = pid_t(std::stol(name.substr(digits, at - digits)));
            // This process's own names are spared too, since other harnesses in it may be using
            // them.
            if (pid <= 0 || pid == ::getpid() || processRuns(pid)) break;
            std::error_code ignored;
            std::filesystem::remove_all(std::filesystem::path(dir) / name, ignored);
            break;
        }
    }
    ::closedir(d);
}

int CaptureHarness::sSerial = 0;

CaptureHarness::CaptureHarness() : mSerial(++sSerial) {
    removeLeftoversOfDeadProcesses("/dev/shm", {"TavroShmTest", "TavroShmNoSuchSegment"});
    removeLeftoversOfDeadProcesses("/tmp", {"TavroSocketTest", "TavroSocketLong"});
    // The process id comes first so that the clean-up above can find it; the serial keeps
    // harnesses within one process apart. Process 1234's second harness gets "/TavroShmTest1234h2"
    // and "/tmp/TavroSocketTest1234h2".
    const std::string tag = std::to_string(getpid()) + "h" + std::to_string(mSerial);
    mSegmentBase = "/TavroShmTest" + tag;
    mSocketPath = "/tmp/TavroSocketTest" + tag;
}

CaptureHarness::~CaptureHarness() {
    // A process already reaped by waitExit is not signalled, because its id may belong to another
    // process by now.
    if (mPid > 0 && !mExited) {
        ::kill(mPid, SIGKILL);
        int status = 0;
        ::waitpid(mPid, &status, 0);
        mExited = true;
    }
    // The reader ends when both pipes reach end of file, so the join has to follow the kill.
    if (mOutputThread.joinable()) mOutputThread.join();
    if (mConn >= 0) ::close(mConn);
    if (mListen >= 0) ::close(mListen);
    ::unlink(mSocketPath.c_str());
    freeSegment();
}

// The consumer points into the mapping and is therefore detached before the mapping is closed.
// Unlinking removes only the name; a process that still has the segment mapped keeps its memory.
void CaptureHarness::freeSegment() {
    mConsumer.detach();
    FrameShm::closeMapping(&mMapping);
    if (!mSegmentName.empty()) shm_unlink(mSegmentName.c_str());
}

bool CaptureHarness::start(const CaptureServiceOptions& o, std::string* error) {
    // Reads errno, so it must be called directly after the call that failed.
    const auto fail = [error](const std::string& why) {
        if (error) *error = why + ": " + std::strerror(errno);
        return false;
    };
    if (!o.socketPath.empty()) mSocketPath = o.socketPath;
    if (!FrameShm::slotBytesFor(o.slotWidth, o.slotHeight, &mSlotBytes)) return fail("slot size");
    mGeneration = 1;
    mSegmentName = o.segmentName.empty() ? mSegmentBase + "." + std::to_string(mGeneration) : o.segmentName;
    std::string why;
    if (!FrameShm::createSegment(mSegmentName, mGeneration, mSlotBytes, &mMapping, &why)) return fail(why);
    mConsumer.attach(mMapping.base, mSlotBytes);
    // Both calls work on the open descriptor, not the name. The one number serves as user id and
    // group id.
    if (o.segmentOwner != uid_t(-1) &&
        (::fchown(mMapping.fd, o.segmentOwner, o.segmentOwner) != 0 || ::fchmod(mMapping.fd, 0666) != 0))
        return fail("hand the segment over");

    ::unlink(mSocketPath.c_str());
    mListen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mListen < 0) return fail("socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure starts zeroed and its last byte is never written, so the path stays terminated
    // however long it is.
    std::memcpy(address.sun_path, mSocketPath.data(),
                std::min(mSocketPath.size(), sizeof(address.sun_path) - 1));
    if (::bind(mListen, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        return fail("bind");
    // Listening before the spawn lets the program connect at once; the connection waits in the
    // queue until accept4 below.
    if (::listen(mListen, 1) != 0) return fail("listen");
    if (o.requestWidth != 0 && o.requestHeight != 0) {
        FrameShm::writeRequest(segment(), o.requestWidth, o.requestHeight, o.requestPixels,
                               o.requestIntervalUs);
    }

    std::vector<std::string> args = {
        o.program,       mSocketPath,  o.shmArgument.empty() ? mSegmentName : o.shmArgument,
        o.virtualCursor, o.hideCursor, o.backend,
        o.fpsLimit,      o.osDamage,   o.altScale};
    args.insert(args.end(), o.extraArgs.begin(), o.extraArgs.end());
    // Raw arguments replace everything after the program name, the socket path and segment name
    // included.
    if (o.useRawArgs) {
        args = {o.program};
        args.insert(args.end(), o.rawArgs.begin(), o.rawArgs.end());
    }
    // These pointers refer to the strings in args, which must not change or move until posix_spawn
    // has returned. The same holds for envp and envStrings.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e)
        envStrings.emplace_back(*e);
    // An inherited value is dropped first, so the program finds one value per name. The comparison
    // includes the "=": "PATH=/x" replaces "PATH=..." but leaves "PATHS=..." alone. Each entry
    // must contain its "=".
    for (const std::string& extra : o.env) {
        const std::string name = extra.substr(0, extra.find('=') + 1);
        std::erase_if(envStrings, [&](const std::string& e) { return e.compare(0, name.size(), name) == 0; });
        envStrings.push_back(extra);
    }
    std::vector<char*> envp;
    for (std::string& e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The pipe ends are close-on-exec, but the copies made here as descriptors 1 and 2 are not, so
    // they survive into the program.
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    // Nothing of the test process but the three standard streams.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const int rc = ::posix_spawn(&mPid, o.program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // The write ends in this process are closed by now; otherwise the reader would never see end
    // of file after the program exits.
    if (rc != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        // A failed spawn leaves the id unspecified, and -1 keeps the other methods from signalling
        // or waiting for it.
        mPid = -1;
        // posix_spawn returns its error instead of setting errno, where fail looks for it.
        errno = rc;
        return fail("posix_spawn " + o.program);
    }
    // The thread takes over both read ends and closes them. It starts before the wait for the
    // connection, so the program cannot block on a full pipe, and its output can be examined even
    // if it never connects.
    mOutputThread = std::thread([this, out = outPipe[0], err = errPipe[0]] { readOutput(out, err); });
    if (!o.expectConnection) return true;

    pollfd p{mListen, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) {
        if (error) *error = "the service did not connect within 5 s";
        return false;
    }
    // Non-blocking, so that the receive and send loops can wait with poll and keep to their
    // deadlines.
    mConn = ::accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (mConn < 0) return fail("accept");
    return true;
}

// Runs on the output thread until both streams have ended. Each stream has its own buffer, so
// halves of lines from the two never mix.
void CaptureHarness::readOutput(int outFd, int errFd) {
    std::string outBuffer, errBuffer;
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int open = 2;
    char chunk[4096];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up sets revents as well, so the read below first yields what is left in the
            // pipe and then 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, chunk, sizeof(chunk));
            if (n <= 0) {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so a finished stream does not wake the loop
                // again.
                fds[i].fd = -1;
                --open;
                continue;
            }
            std::string& buffer = i == 0 ? outBuffer : errBuffer;
            buffer.append(chunk, size_t(n));
            std::lock_guard lock(mLinesMutex);
            takeLines(buffer, i == 0 ? mOut : mErr);
        }
        mLinesChanged.notify_all();
    }
    // Text without a final newline becomes a line only here, once both streams have ended.
    std::lock_guard lock(mLinesMutex);
    if (!outBuffer.empty()) mOut.push_back(outBuffer);
    if (!errBuffer.empty()) mErr.push_back(errBuffer);
    mLinesChanged.notify_all();
}

// --- Socket ------------------------------------------------------------------

bool CaptureHarness::send(const CaptureMsg& msg) {
    return sendBytes(&msg, sizeof(msg));
}

// The two seconds cover the whole buffer, not each piece. False may come after part of the data
// has gone out.
bool CaptureHarness::sendBytes(const void* data, size_t size) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    const auto deadline = Clock::now() + Millis(2000);
    while (size > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the test.
        const ssize_t n = ::send(mConn, bytes, size, MSG_NOSIGNAL);
        if (n > 0) {
            bytes += n;
            size -= size_t(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR) && Clock::now() < deadline) {
            pollfd p{mConn, POLLOUT, 0};
            ::poll(&p, 1, remainingMs(deadline));
            continue;
        }
        return false;
    }
    return true;
}

// Adds at most one message. The two lists grow together, so mReceivedAt[i] belongs to
// mReceived[i]; the time is when it was read, not when it was sent.
bool CaptureHarness::receiveOne(Millis timeout) {
    if (mConn < 0 || mPeerClosed) return false;
    CaptureMsg msg;
    for (;;) {
        switch (mReader.next(mConn, &msg)) {
            case CaptureMsgReader::Result::Message:
                mReceived.push_back(msg);
                mReceivedAt.push_back(Clock::now());
                return true;
            case CaptureMsgReader::Result::Closed:
            case CaptureMsgReader::Result::Failed:
                mPeerClosed = true;
                return false;
            case CaptureMsgReader::Result::WouldBlock: {
                pollfd p{mConn, POLLIN, 0};
                if (::poll(&p, 1, int(timeout.count())) != 1) return false;
                // The timeout is spent once. If only part of a message came, the next poll returns
                // at once and the caller decides, from its own deadline, whether to try again.
                timeout = Millis(0);
                break;
            }
        }
    }
}

bool CaptureHarness::waitMessages(const std::function<bool(const std::vector<CaptureMsg>&)>& pred,
                                  Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (pred(mReceived)) return true;
        const int left = remainingMs(deadline);
        // No more can arrive after the peer has closed, so the wait ends early with a last check.
        if (left == 0 || mPeerClosed) return pred(mReceived);
        receiveOne(Millis(left));
    }
}

// mReturned holds, per kind, where the next search starts. With kinds 1, 2, 1 received, two calls
// for kind 1 return indexes 0 and 2, and a third waits from index 3. Messages of other kinds
// passed over remain for their own calls. A time-out leaves the position as it was.
bool CaptureHarness::waitMessage(uint32_t kind, Millis timeout, CaptureMsg* out) {
    if (mReturned.size() <= kind) mReturned.resize(size_t(kind) + 1, 0);
    size_t found = mReceived.size();
    const bool ok = waitMessages(
        [&](const std::vector<CaptureMsg>& all) {
            for (size_t i = mReturned[kind]; i < all.size(); ++i) {
                if (all[i].kind == kind) {
                    found = i;
                    return true;
                }
            }
            return false;
        },
        timeout);
    if (!ok) return false;
    mReturned[kind] = found + 1;
    if (out) *out = mReceived[found];
    return true;
}

bool CaptureHarness::waitMessageValue(uint32_t kind, uint32_t value, Millis timeout) {
    return waitMessages(
        [&](const std::vector<CaptureMsg>& all) {
            return std::any_of(all.begin(), all.end(),
                               [&](const CaptureMsg& m) { return m.kind == kind && m.value == value; });
        },
        timeout);
}

void CaptureHarness::pump(Millis duration) {
    // The condition never holds, so this lasts the full duration unless the peer closes.
    waitMessages([](const std::vector<CaptureMsg>&) { return false; }, duration);
}

size_t CaptureHarness::count(uint32_t kind) const {
    return size_t(std::count_if(mReceived.begin(), mReceived.end(),
                                [&](const CaptureMsg& m) { return m.kind == kind; }));
}

void CaptureHarness::closeConnection() {
    if (mConn >= 0) ::close(mConn);
    mConn = -1;
}

// Messages read on the way are kept in mReceived. A failed read counts as closed too.
bool CaptureHarness::waitSocketClosed(Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!mPeerClosed && mConn >= 0) {
        const int left = remainingMs(deadline);
        if (left == 0) break;
        receiveOne(Millis(left));
    }
    return mPeerClosed;
}

// --- Segment -------------------------------------------------------------------

bool CaptureHarness::writeRequest(uint32_t width, uint32_t height, FrameShm::Pixels pixels,
                                  uint32_t intervalUs) {
    return FrameShm::writeRequest(segment(), width, height, pixels, intervalUs);
}

bool CaptureHarness::take(FrameShm::Consumer::Frame* frame, std::string* refusal) {
    return mConsumer.take(*frame, refusal);
}

bool CaptureHarness::waitFrame(FrameShm::Consumer::Frame* frame, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (take(frame)) return true;
        const int left = remainingMs(deadline);
        if (left == 0) return false;
        // Waits at most 20 ms at a time, so take is tried again regularly even when no message
        // announces a frame.
        if (!receiveOne(Millis(std::min(left, 20)))) {
            // Nothing said: the frame may still be found through `latest`.
            if (mPeerClosed) return take(frame);
        }
    }
}

bool CaptureHarness::newSegment(uint32_t width, uint32_t height, const std::string& name, bool announce) {
    // Copied before freeSegment unmaps the block it is read from. A segment must be mapped when
    // this is called.
    FrameShm::Request request = segment()->request;
    freeSegment();
    ++mGeneration;
    mSegmentName = name.empty() ? mSegmentBase + "." + std::to_string(mGeneration) : name;
    if (!FrameShm::slotBytesFor(width, height, &mSlotBytes)) return false;
    std::string why;
    if (!FrameShm::createSegment(mSegmentName, mGeneration, mSlotBytes, &mMapping, &why)) return false;
    mConsumer.attach(mMapping.base, mSlotBytes);
    FrameShm::writeRequest(segment(), request.width, request.height, FrameShm::pixelsFromCode(request.pixels),
                           request.intervalUs);
    // Sent last, when the segment exists and its request is written, since the service may open it
    // as soon as it reads the message.
    return !announce || send(CaptureMsg{CaptureMsg::KNewSegment, mGeneration});
}

bool CaptureHarness::readCursor(FrameShm::CursorImage* image, std::vector<uint8_t>* pixels) {
    pixels->resize(FrameShm::KCursorPixelBytes);
    return FrameShm::readCursor(segment()->cursor, image, pixels->data(), pixels->size());
}

// --- Program -----------------------------------------------------------------

bool CaptureHarness::waitLineWhere(const std::function<bool(const std::string&)>& pred, Millis timeout,
                                   Stream stream, std::string* line) {
    // The lock is held from the successful search to the copy of the line, so the pointer into
    // mOut or mErr stays valid. pred runs under this lock and must not call methods that take it,
    // such as lines.
    std::unique_lock lock(mLinesMutex);
    const auto found = [&]() -> const std::string* {
        for (const Stream s : {Stream::Out, Stream::Err}) {
            if (stream != Stream::Any && stream != s) continue;
            for (const std::string& l : s == Stream::Out ? mOut : mErr) {
                if (pred(l)) return &l;
            }
        }
        return nullptr;
    };
    const std::string* hit = nullptr;
    mLinesChanged.wait_for(lock, timeout, [&] { return (hit = found()) != nullptr; });
    if (hit && line) *line = *hit;
    return hit != nullptr;
}

bool CaptureHarness::waitLine(const std::string& needle, Millis timeout, Stream stream, std::string* line) {
    return waitLineWhere([&](const std::string& l) { return l.find(needle) != std::string::npos; }, timeout,
                         stream, line);
}

bool CaptureHarness::waitLineCount(const std::string& needle, size_t count, Millis timeout, Stream stream) {
    std::unique_lock lock(mLinesMutex);
    return mLinesChanged.wait_for(lock, timeout, [&] {
        size_t seen = 0;
        for (const Stream s : {Stream::Out, Stream::Err}) {
            if (stream != Stream::Any && stream != s) continue;
            for (const std::string& l : s == Stream::Out ? mOut : mErr)
                seen += l.find(needle) != std::string::npos;
        }
        return seen >= count;
    });
}

std::vector<std::string> CaptureHarness::lines(Stream stream) const {
    std::lock_guard lock(mLinesMutex);
    if (stream == Stream::Out) return mOut;
    if (stream == Stream::Err) return mErr;
    // For Any, all output lines come before all error lines; the order in time between the streams
    // is not kept.
    std::vector<std::string> all = mOut;
    all.insert(all.end(), mErr.begin(), mErr.end());
    return all;
}

size_t CaptureHarness::countLines(const std::string& needle, Stream stream) const {
    const std::vector<std::string> all = lines(stream);
    return size_t(std::count_if(all.begin(), all.end(),
                                [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
}

bool CaptureHarness::waitExit(Millis timeout, int* status) {
    const auto deadline = Clock::now() + timeout;
    while (!mExited && mPid > 0) {
        int raw = 0;
        // WNOHANG makes this a poll, repeated about every 5 ms, so the deadline can be kept. Once
        // reaped, later calls return the stored status at once.
        const pid_t done = ::waitpid(mPid, &raw, WNOHANG);
        if (done == mPid) {
            mExited = true;
            mExitStatus = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
            break;
        }
        if (Clock::now() >= deadline) return false;
        // Messages keep flowing while the service winds down.
        if (mConn >= 0 && !mPeerClosed) {
            // Reading here keeps a service that is still sending from blocking on a full socket,
            // which could stop it from exiting.
            receiveOne(Millis(5));
        } else {
            ::usleep(5000);
        }
    }
    // After the join the last lines are in mOut and mErr, so a test can examine the complete
    // output.
    if (mExited && mOutputThread.joinable()) mOutputThread.join();
    if (status) *status = mExitStatus;
    return mExited;
}

void CaptureHarness::signal(int sig) {
    if (mPid > 0 && !mExited) ::kill(mPid, sig);
}

}  // namespace Tavro::test
