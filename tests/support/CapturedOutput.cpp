/*
 * Puts pipes in place of the process's standard output and error, and has a thread split what
 * arrives into lines, store them with their stream and echo them to the original descriptors. The
 * wait methods block until stored lines match. The methods that look at what is there call sync
 * first, which sends a numbered mark through both pipes and waits until the thread has read it.
 * Lines, partial lines and seen marks are shared under mMutex.
 */
#include "tests/support/CapturedOutput.h"

#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace Tavro::test {
namespace {

// Starts the lines sync() writes; they are read, never stored or passed on.
const std::string KSyncMark =
    "\x01"
    "captured-output-sync ";

}  // namespace

CapturedOutput::CapturedOutput() {
    // Text buffered so far still goes to the original destination instead of being captured.
    std::fflush(nullptr);
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(mWake, O_CLOEXEC) != 0)
        return;
    // Duplicates at 3 or above, clear of the standard descriptors, and taken before dup2 replaces
    // the originals.
    mSavedOut = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    mSavedErr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::close(out[1]);
    ::close(err[1]);
    mOutRead = out[0];
    mErrRead = err[0];
    // Started last, because the thread uses the descriptors set above.
    mReader = std::thread([this] { pump(); });
}

CapturedOutput::~CapturedOutput() {
    // Flushed while the pipes are still in place, so buffered text is captured before the
    // originals return.
    std::fflush(nullptr);
    if (mSavedOut >= 0) ::dup2(mSavedOut, STDOUT_FILENO);
    if (mSavedErr >= 0) ::dup2(mSavedErr, STDERR_FILENO);
    // Children may still hold the pipes' write ends: the reader is told to
    // stop rather than waiting for their end of file.
    if (mWake[1] >= 0) {
        const char stop = 1;
        ssize_t ignored = ::write(mWake[1], &stop, 1);
        (void)ignored;
    }
    // The thread reads and writes these descriptors, so they are closed only after it has ended.
    if (mReader.joinable()) mReader.join();
    for (int fd : {mSavedOut, mSavedErr, mOutRead, mErrRead, mWake[0], mWake[1]})
        if (fd >= 0) ::close(fd);
}

void CapturedOutput::pump() {
    char buffer[4096];
    bool outOpen = true, errOpen = true;
    for (;;) {
        // A stream at end of file is passed as -1, which poll skips; its lasting hang-up would
        // otherwise wake the loop without pause.
        pollfd fds[3] = {{outOpen ? mOutRead : -1, POLLIN, 0},
                         {errOpen ? mErrRead : -1, POLLIN, 0},
                         {mWake[0], POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) continue;
        // The wake byte is never read, so this stays true on each later round.
        bool stopping = fds[2].revents != 0;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                (i == 0 ? outOpen : errOpen) = false;
                continue;
            }
            std::lock_guard lock(mMutex);
            std::string& partial = i == 0 ? mPartialOut : mPartialErr;
            partial.append(buffer, size_t(n));
            for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
                std::string text = partial.substr(0, nl);
                partial.erase(0, nl + 1);
                // Marks count only at the start of a line. They update the seen number and are
                // neither echoed nor stored.
                if (text.rfind(KSyncMark, 0) == 0) {
                    (i == 0 ? mSyncSeenOut : mSyncSeenErr) =
                        unsigned(std::stoul(text.substr(KSyncMark.size())));
                    continue;
                }
                const std::string echo = text + "\n";
                // Echoes to the saved descriptor; writing to the standard one would feed the line
                // back into the pipe.
                ssize_t ignored = ::write(i == 0 ? mSavedOut : mSavedErr, echo.data(), echo.size());
                (void)ignored;
                mLines.push_back(Line{i == 0 ? Stream::Out : Stream::Err, std::move(text)});
            }
            mChanged.notify_all();
        }
        if (stopping) {
            // Whatever is already in the pipes is read before leaving.
            pollfd rest[2] = {{mOutRead, POLLIN, 0}, {mErrRead, POLLIN, 0}};
            // The zero timeout asks only what is there now, so children holding the pipes open
            // cannot delay the exit.
            if (::poll(rest, 2, 0) <= 0) return;
            bool any = false;
            for (int i = 0; i < 2; ++i) {
                if (!(rest[i].revents & POLLIN)) continue;
                const ssize_t n = ::read(rest[i].fd, buffer, sizeof buffer);
                if (n <= 0) continue;
                any = true;
                ssize_t ignored = ::write(i == 0 ? mSavedOut : mSavedErr, buffer, size_t(n));
                (void)ignored;
                std::lock_guard lock(mMutex);
                (i == 0 ? mPartialOut : mPartialErr).append(buffer, size_t(n));
            }
            // A hang-up alone makes poll report a descriptor with nothing to read, so the loop
            // also ends when no bytes came.
            if (!any) return;
        }
    }
}

bool CapturedOutput::waitFor(const std::string& needle, std::chrono::milliseconds timeout, Stream stream) {
    return waitForCount(needle, 1, timeout, stream);
}

bool CapturedOutput::waitForCount(const std::string& needle, size_t wanted, std::chrono::milliseconds timeout,
                                  Stream stream) {
    // Counts matching lines, not occurrences, from the first stored line on, so earlier output
    // counts too.
    std::unique_lock lock(mMutex);
    return mChanged.wait_for(lock, timeout, [&] {
        size_t n = 0;
        for (const Line& line : mLines)
            if (matches(line, stream) && line.text.find(needle) != std::string::npos) ++n;
        return n >= wanted;
    });
}

// A pipe keeps its order, so once a mark is seen, everything written to that stream before it has
// been handled. Each stream needs its own mark, because the pipes are independent.
void CapturedOutput::sync() const {
    if (mSavedOut < 0) return;
    std::unique_lock lock(mMutex);
    const unsigned mark = ++mSyncSent;
    const std::string line = KSyncMark + std::to_string(mark) + "\n";
    // Moves buffered text into the pipes ahead of the mark.
    std::fflush(nullptr);
    ssize_t ignored = ::write(STDOUT_FILENO, line.data(), line.size());
    ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
    auto* self = const_cast<CapturedOutput*>(this);
    // Waiting releases mMutex, which the reader needs to record the marks. After five seconds the
    // caller goes on with what has arrived.
    self->mChanged.wait_for(lock, std::chrono::seconds(5),
                            [&] { return mSyncSeenOut >= mark && mSyncSeenErr >= mark; });
}

size_t CapturedOutput::count(const std::string& needle, Stream stream) const {
    // Called before locking, since sync takes the same non-recursive mutex.
    sync();
    std::lock_guard lock(mMutex);
    size_t n = 0;
    for (const Line& line : mLines)
        if (matches(line, stream) && line.text.find(needle) != std::string::npos) ++n;
    return n;
}

std::vector<std::string> CapturedOutput::lines(Stream stream) const {
    sync();
    std::lock_guard lock(mMutex);
    std::vector<std::string> out;
    for (const Line& line : mLines)
        if (matches(line, stream)) out.push_back(line.text);
    return out;
}

// Both from and the result number the lines of the chosen stream only. With "a", "b", "a",
// searching for "a" from 1 gives 2; a start past the end gives -1.
long CapturedOutput::find(const std::string& needle, Stream stream, size_t from) const {
    const std::vector<std::string> all = lines(stream);
    for (size_t i = from; i < all.size(); ++i)
        if (all[i].find(needle) != std::string::npos) return long(i);
    return -1;
}

std::string CapturedOutput::text() const {
    sync();
    std::lock_guard lock(mMutex);
    std::string out;
    for (const Line& line : mLines)
        out += (line.stream == Stream::Out ? "out: " : "err: ") + line.text + "\n";
    return out;
}

}  // namespace Tavro::test
