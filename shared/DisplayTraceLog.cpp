#include "shared/DisplayTraceLog.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Tavro::DisplayTraceLog {
namespace {

constexpr const char* KLibraryInHome = "/Library";
constexpr const char* KLogsInLibrary = "/Logs";
constexpr const char* KFolderName = "/Orvane Mirror";
constexpr const char* KLogName = "/display-trace.log";
constexpr const char* KPreviousName = "/display-trace.1.log";

std::atomic<detail::Writer*> gWriter{nullptr};  // set once the writer is built

// Forces written data to the storage device. Linux has no stronger request
// than fsync; where the full-flush control exists it is tried first.
void syncToStorage(int fd) {
#ifdef F_FULLFSYNC
    if (fcntl(fd, F_FULLFSYNC) == 0) return;
#endif
    (void)fsync(fd);
}

}  // namespace

namespace detail {

Writer::Writer() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return;
    const std::string library = std::string(home) + KLibraryInHome;
    const std::string logs = library + KLogsInLibrary;
    mFolder = logs + KFolderName;
    // Each level is made when missing (a Linux home has no Library folder);
    // failures are left to the open below.
    (void)mkdir(library.c_str(), 0755);
    (void)mkdir(logs.c_str(), 0755);
    (void)mkdir(mFolder.c_str(), 0755);
    mLog = mFolder + KLogName;
    mPrevious = mFolder + KPreviousName;
    mFd = openLog();
    if (mFd < 0) return;
    mOpen = true;
    followLog();
    std::thread(&Writer::run, this).detach();
    std::atexit([] {
        if (Writer* writer = gWriter.load()) writer->waitIdle(KExitDrainMs);
    });
}

Writer& Writer::instance() {
    // Never destroyed: the detached writer thread uses it until the process ends.
    static Writer* writer = [] {
        auto* made = new Writer();
        gWriter.store(made);
        return made;
    }();
    return *writer;
}

void Writer::enqueue(const std::string& line) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mQueue.push_back(line);
    }
    mWake.notify_all();
}

bool Writer::waitIdle(int timeoutMs) {
    if (!mOpen) return true;
    std::unique_lock<std::mutex> lock(mMutex);
    return mWake.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [this] { return mQueue.empty() && !mWriting; });
}

int Writer::openLog() const {
    return ::open(mLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
}

void Writer::run() {
    std::deque<std::string> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mWriting = false;
            mWake.notify_all();
            mWake.wait(lock, [this] { return !mQueue.empty(); });
            batch.swap(mQueue);
            mWriting = true;
        }
        // One write for the whole batch: the other process that appends to
        // the log cannot cut into the middle of a line.
        mBatchBytes.clear();
        for (const std::string& line : batch) {
            mBatchBytes += line;
            mBatchBytes += '\n';
        }
        batch.clear();
        for (size_t done = 0; done < mBatchBytes.size();) {
            const ssize_t n = ::write(mFd, mBatchBytes.data() + done, mBatchBytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += size_t(n);
        }
        syncToStorage(mFd);
        followLog();
    }
}

bool Writer::mustReopen() {
    struct stat path {};
    struct stat open {};
    if (::fstat(mFd, &open) != 0) return false;
    if (::stat(mLog.c_str(), &path) != 0) return true;                          // removed: start it again
    if (path.st_dev != open.st_dev || path.st_ino != open.st_ino) return true;  // moved aside by another
    if (int64_t(path.st_size) <= KRotateBytes) return false;
    (void)std::remove(mPrevious.c_str());
    (void)std::rename(mLog.c_str(), mPrevious.c_str());
    return true;
}

void Writer::followLog() {
    // The engine and the display helper append to the same log. Rotation
    // is decided under a lock on the folder, so that two writers that pass
    // the size together move the log aside once and each then opens the new
    // one; a writer whose log was moved aside by the other follows to the
    // new one after its next batch.
    const int folder = ::open(mFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) (void)::flock(folder, LOCK_EX);
    if (mustReopen()) {
        const int fresh = openLog();
        if (fresh >= 0) {
            ::close(mFd);
            mFd = fresh;
        }
    }
    if (folder >= 0) ::close(folder);
}

}  // namespace detail

void write(const std::string& line) {
    // One locked print, so that lines of concurrent callers never mix.
    flockfile(stdout);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    funlockfile(stdout);
    detail::Writer& writer = detail::Writer::instance();
    if (writer.hasFile()) writer.enqueue(line);
}

bool drain(int timeoutMs) {
    detail::Writer* writer = gWriter.load();
    return writer ? writer->waitIdle(timeoutMs) : true;
}

}  // namespace Tavro::DisplayTraceLog
