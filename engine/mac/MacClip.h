#pragma once
// The host clipboard back end. This build has no host clipboard to watch:
// MacClip keeps the last text set, and a host copy is stood for by
// simulateHostCopy, which reports the text through the copy callback as the
// back end's poll thread would.
//
// Threads: init, onCopy and reset on the engine's main thread; set from any
// thread (session threads); simulateHostCopy from the thread that stands for
// the back end's poll thread (any thread but the main one, in tests).

#include <functional>
#include <mutex>
#include <string>

namespace Tavro {

class SysClip {
public:
    virtual ~SysClip() = default;
    virtual bool init() = 0;
    // Called for each copy on the host, with the copied UTF-8 text.
    virtual void onCopy(std::function<void(const std::string&)> callback) = 0;
    // Puts UTF-8 text on the host clipboard. Any thread.
    virtual void set(const std::string& text) = 0;
    // Stops watching the host clipboard.
    virtual void reset() = 0;
};

class MacClip final : public SysClip {
public:
    // Starts watching; copies are reported from now on.
    bool init() override;
    void onCopy(std::function<void(const std::string&)> callback) override;
    void set(const std::string& text) override;
    // Stops watching: later copies are not reported.
    void reset() override;
    std::string text() const;  // the last text set
    int setCount() const;      // how many times set() was called

    // A copy on the host: the copy callback gets text, on the calling
    // thread, while the back end watches. False when nothing was reported.
    bool simulateHostCopy(const std::string& text);

private:
    mutable std::mutex mMutex;  // guards every member below
    std::string mText;
    int mSetCount = 0;
    bool mWatching = false;
    std::function<void(const std::string&)> mCallback;
};

}  // namespace Tavro
