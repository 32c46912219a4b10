#pragma once
// The host clipboard back end. MacClip watches the general pasteboard from a
// thread of its own (its change count every 250 ms) and reports each newly
// copied text through the copy callback; set() puts a client's text on the
// pasteboard. Loop avoidance: text equal to the last text set or reported is
// never reported, and the back end's own write is counted as handled.
//
// Threads: init, onCopy and reset on the engine's main thread; set from any
// thread (session threads); the callback runs on the watcher thread with the
// back end's mutex held, so it must not call set or onCopy.

#include <QCoreApplication>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Tavro {

// The engine's application object: a QGuiApplication on Qt's xcb platform
// when DISPLAY names an X server that answers (the clipboard is then the X
// CLIPBOARD), else a QCoreApplication. argc and argv must outlive it.
std::unique_ptr<QCoreApplication> makeEngineApplication(int& argc, char** argv);

class SysClip {
public:
    virtual ~SysClip() = default;
    // Starts watching the host clipboard.
    virtual bool init() = 0;
    // Called for each copy on the host, with the copied UTF-8 text.
    virtual void onCopy(std::function<void(const std::string&)> callback) = 0;
    // Puts UTF-8 text on the host clipboard. Any thread.
    virtual bool set(const std::string& text) = 0;
    // Stops watching the host clipboard.
    virtual void reset() = 0;
};

class MacClip final : public SysClip {
public:
    MacClip() = default;
    ~MacClip() override;
    MacClip(const MacClip&) = delete;
    MacClip& operator=(const MacClip&) = delete;

    // Takes the pasteboard's current count as handled (text already there is
    // not reported) and starts the watcher thread; throws when the thread
    // cannot be created.
    bool init() override;
    void onCopy(std::function<void(const std::string&)> callback) override;
    bool set(const std::string& text) override;
    // Stops and joins the watcher; returns at once, not after a poll.
    void reset() override;

    std::string text() const;            // the last text set or reported
    int setCount() const;                // how many times set() was called
    int64_t handledChangeCount() const;  // the pasteboard count already handled

    static constexpr int KPollMs = 250;

private:
    void monitor();

    std::function<void(const std::string&)> mCallback;
    std::thread mThread;
    std::atomic<bool> mRunning{false};
    mutable std::mutex mMutex;  // guards the callback, the last text, the set count and pasteboard writes
    std::string mLastText;
    int mSetCount = 0;
    std::atomic<int64_t> mLastChangeCount{-1};
    std::mutex mSleepMutex;  // guards nothing but the watcher's sleep
    std::condition_variable mWake;
};

}  // namespace Tavro
