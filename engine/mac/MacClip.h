#pragma once
// The host clipboard back end. This build has no host clipboard to watch:
// MacClip initialises, never reports a copy and keeps the last text set.
//
// Threads: init, onCopy and reset on the engine's main thread; set from any
// thread (session threads); the copy callback would run on the back end's
// own poll thread.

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
    bool init() override { return true; }
    void onCopy(std::function<void(const std::string&)> callback) override;
    void set(const std::string& text) override;
    void reset() override {}
    std::string text() const;  // the last text set
    int setCount() const;      // how many times set() was called

private:
    mutable std::mutex mMutex;  // guards mText and mCallback
    std::string mText;
    int mSetCount = 0;
    std::function<void(const std::string&)> mCallback;
};

}  // namespace Tavro
