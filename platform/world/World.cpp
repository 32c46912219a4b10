#include "platform/world/World.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform::world {
namespace {

// An open world file holding a flock; closing unlocks.
class LockedFile {
public:
    // Exclusive: opened read-write and created when missing. Shared: opened
    // read-only; a missing file is not an error (missing() tells).
    LockedFile(const std::string& path, bool exclusive) {
        mFd = ::open(path.c_str(), exclusive ? (O_RDWR | O_CREAT | O_CLOEXEC) : (O_RDONLY | O_CLOEXEC), 0600);
        if (mFd < 0) {
            mMissing = !exclusive && errno == ENOENT;
            mProblem = std::string("open ") + path + ": " + std::strerror(errno);
            return;
        }
        while (::flock(mFd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
            if (errno == EINTR) continue;
            mProblem = std::string("flock ") + path + ": " + std::strerror(errno);
            ::close(mFd);
            mFd = -1;
            return;
        }
    }
    ~LockedFile() {
        if (mFd >= 0) ::close(mFd);
    }
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;

    bool ok() const { return mFd >= 0; }
    bool missing() const { return mMissing; }
    const std::string& problem() const { return mProblem; }

    bool readAll(std::string* text) {
        text->clear();
        if (::lseek(mFd, 0, SEEK_SET) != 0) return false;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(mFd, buffer, sizeof(buffer));
            if (n == 0) return true;
            if (n < 0) {
                if (errno == EINTR) continue;
                mProblem = std::string("read: ") + std::strerror(errno);
                return false;
            }
            text->append(buffer, size_t(n));
        }
    }

    bool replace(const std::string& text) {
        if (::ftruncate(mFd, 0) != 0 || ::lseek(mFd, 0, SEEK_SET) != 0) {
            mProblem = std::string("truncate: ") + std::strerror(errno);
            return false;
        }
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(mFd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                mProblem = std::string("write: ") + std::strerror(errno);
                return false;
            }
            done += size_t(n);
        }
        return true;
    }

private:
    int mFd = -1;
    bool mMissing = false;
    std::string mProblem;
};

void setError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

// The file's text under a shared lock; a missing file reads as empty.
bool readText(const std::string& filePath, std::string* text, std::string* error) {
    LockedFile file(filePath, false);
    if (file.missing()) {
        text->clear();
        return true;
    }
    if (!file.ok() || !file.readAll(text)) {
        setError(error, file.problem());
        return false;
    }
    return true;
}

bool parseText(const std::string& text, Json* out, std::string* error) {
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
        *out = Json();
        return true;
    }
    return Json::parse(text, out, error);
}

}  // namespace

// ---- Files --------------------------------------------------------------

std::string folder() {
    std::string dir;
    if (const char* sim = std::getenv("TAVRO_SIM_DIR"); sim && *sim) {
        dir = sim;
    } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        dir = std::string(runtime) + "/tavro-sim";
    } else {
        dir = "/tmp/tavro-sim-" + std::to_string(::getuid());
    }
    ::mkdir(dir.c_str(), 0700);  // an existing folder is left as it is
    return dir;
}

std::string path(std::string_view file) {
    return folder() + "/" + std::string(file);
}

bool read(std::string_view file, Json* out, std::string* error) {
    std::string text;
    if (!readText(path(file), &text, error)) return false;
    return parseText(text, out, error);
}

bool write(std::string_view file, const Json& value, std::string* error) {
    LockedFile locked(path(file), true);
    if (!locked.ok() || !locked.replace(value.dump())) {
        setError(error, locked.problem());
        return false;
    }
    return true;
}

bool update(std::string_view file, const std::function<void(Json&)>& change, std::string* error) {
    LockedFile locked(path(file), true);
    std::string text;
    Json value;
    if (!locked.ok() || !locked.readAll(&text)) {
        setError(error, locked.problem());
        return false;
    }
    if (!parseText(text, &value, error)) return false;
    change(value);
    if (!locked.replace(value.dump())) {
        setError(error, locked.problem());
        return false;
    }
    return true;
}

// ---- Watching -----------------------------------------------------------

struct Watch::Entry {
    std::string path;
    std::function<void(const Json&)> onChange;
    std::string lastText;  // touched only by the world thread after construction
    bool removed = false;  // guarded by the watcher's mutex
    bool running = false;  // guarded by the watcher's mutex: onChange in progress
};

namespace {

// The world thread: reads every watched file each poll interval.
class Watcher {
public:
    static Watcher& instance() {
        static Watcher* watcher = new Watcher();  // lives until exit; its thread never ends
        return *watcher;
    }

    void add(const std::shared_ptr<Watch::Entry>& entry) {
        std::lock_guard<std::mutex> lock(mMutex);
        mEntries.push_back(entry);
        if (!mStarted) {
            mStarted = true;
            std::thread([this] { loop(); }).detach();
        }
    }

    void remove(const std::shared_ptr<Watch::Entry>& entry) {
        std::unique_lock<std::mutex> lock(mMutex);
        entry->removed = true;
        if (std::this_thread::get_id() != mThread) mIdle.wait(lock, [&] { return !entry->running; });
        for (auto it = mEntries.begin(); it != mEntries.end(); ++it) {
            if (*it == entry) {
                mEntries.erase(it);
                break;
            }
        }
    }

private:
    void loop() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mThread = std::this_thread::get_id();
        }
        std::vector<std::shared_ptr<Watch::Entry>> round;
        for (;;) {
            std::this_thread::sleep_for(KPollInterval);
            {
                std::lock_guard<std::mutex> lock(mMutex);
                round = mEntries;
            }
            for (const auto& entry : round)
                poll(entry);
            round.clear();
        }
    }

    void poll(const std::shared_ptr<Watch::Entry>& entry) {
        std::string text;
        if (!readText(entry->path, &text, nullptr) || text == entry->lastText) return;
        entry->lastText = text;
        Json value;
        if (!parseText(text, &value, nullptr)) return;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (entry->removed) return;
            entry->running = true;
        }
        entry->onChange(value);
        {
            std::lock_guard<std::mutex> lock(mMutex);
            entry->running = false;
        }
        mIdle.notify_all();
    }

    std::mutex mMutex;  // guards the entries list, each entry's removed/running and mThread
    std::condition_variable mIdle;
    std::vector<std::shared_ptr<Watch::Entry>> mEntries;
    std::thread::id mThread;
    bool mStarted = false;
};

}  // namespace

Watch::Watch(std::string file, std::function<void(const Json&)> onChange)
    : mEntry(std::make_shared<Entry>()) {
    mEntry->path = path(file);
    mEntry->onChange = std::move(onChange);
    Json value;
    if (!readText(mEntry->path, &mEntry->lastText, nullptr) || !parseText(mEntry->lastText, &value, nullptr))
        value = Json();
    mEntry->onChange(value);
    Watcher::instance().add(mEntry);
}

Watch::~Watch() {
    Watcher::instance().remove(mEntry);
}

// ---- Time -----------------------------------------------------------------

namespace {

struct TimeWorld {
    std::mutex mutex;  // guards watch and watchedPath
    std::unique_ptr<Watch> watch;
    std::string watchedPath;
    std::atomic<double> fileFactor{1.0};
    std::atomic<double> ownFactor{0.0};  // 0: none
};

TimeWorld& timeWorld() {
    static TimeWorld* world = new TimeWorld();  // lives until exit, as its watch's thread
    return *world;
}

}  // namespace

double timeFactor() {
    TimeWorld& w = timeWorld();
    if (const double own = w.ownFactor.load(std::memory_order_relaxed); own > 0) return own;
    {
        // The folder can change between tests; follow the file the
        // environment names now.
        std::lock_guard<std::mutex> lock(w.mutex);
        const std::string filePath = path(KWorldFile);
        if (filePath != w.watchedPath) {
            w.watch.reset();
            w.watchedPath = filePath;
            w.watch = std::make_unique<Watch>(KWorldFile, [&w](const Json& value) {
                const double factor = value["timeFactor"].toDouble(1.0);
                w.fileFactor.store(factor > 0 ? factor : 1.0, std::memory_order_relaxed);
            });
        }
    }
    return w.fileFactor.load(std::memory_order_relaxed);
}

void setTimeFactor(double factor) {
    timeWorld().ownFactor.store(factor > 0 ? factor : 0.0, std::memory_order_relaxed);
}

std::chrono::nanoseconds scaled(std::chrono::nanoseconds delay) {
    return std::chrono::nanoseconds(int64_t(double(delay.count()) * timeFactor()));
}

}  // namespace platform::world
