#include "shared/DisplayTraceLog.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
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
    const std::string folder = logs + KFolderName;
    // Each level is made when missing (a Linux home has no Library folder);
    // failures are left to the open below.
    (void)mkdir(library.c_str(), 0755);
    (void)mkdir(logs.c_str(), 0755);
    (void)mkdir(folder.c_str(), 0755);
    const std::string log = folder + KLogName;
    const std::string previous = folder + KPreviousName;
    struct stat info {};
    if (stat(log.c_str(), &info) == 0 && int64_t(info.st_size) > KRotateBytes) {
        (void)std::remove(previous.c_str());
        (void)std::rename(log.c_str(), previous.c_str());
    }
    mFile = std::fopen(log.c_str(), "a");
    if (!mFile) return;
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
    if (!mFile) return true;
    std::unique_lock<std::mutex> lock(mMutex);
    return mWake.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [this] { return mQueue.empty() && !mWriting; });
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
        for (const std::string& line : batch) {
            std::fwrite(line.data(), 1, line.size(), mFile);
            std::fputc('\n', mFile);
        }
        batch.clear();
        std::fflush(mFile);
        syncToStorage(fileno(mFile));
    }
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
