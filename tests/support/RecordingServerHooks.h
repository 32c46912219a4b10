#pragma once
// A ServerHooks double: records what sessions report to the server and lets
// the test decide how the display preparation before ServerInit behaves.
// Header-only, like the input doubles.
#include "engine/audio/RemoteMicEngine.h"
#include "engine/base/ServerHooks.h"
#include "tests/support/RecordingAudioSink.h"

#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Tavro::testing {

// The real microphone engine over a recording sink; counts releases and
// answers availability as told.
class RecordingMic final : public RemoteMicEngine {
public:
    RecordingMic() : RecordingMic(std::make_shared<RecordingAudioSink>()) {}
    void release(const void* owner) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            releasedBy.push_back(owner);
        }
        RemoteMicEngine::release(owner);
    }
    bool outputAvailable(std::string* reason, int32_t*) const override {
        std::lock_guard<std::mutex> lock(mutex);
        if (!available && reason) *reason = "sink closed";
        return available;
    }
    mutable std::mutex mutex;  // guards the fields below
    std::vector<const void*> releasedBy;
    bool available = false;
    std::shared_ptr<RecordingAudioSink> sink;

private:
    explicit RecordingMic(std::shared_ptr<RecordingAudioSink> recording)
        : RemoteMicEngine(recording), sink(std::move(recording)) {
        std::lock_guard<std::mutex> lock(sink->mutex);
        sink->keepSamples = false;
    }
};

// Thread: any; every record is taken under mutex.
class RecordingServerHooks final : public ServerHooks {
public:
    enum class Display { CompleteAtOnce, NeverComplete, RefuseToQueue };

    void clientCopied(const QString& text) override {
        std::lock_guard<std::mutex> lock(mutex);
        copied.push_back(text);
    }
    void clientDebugBeamReceived(const QString& content) override {
        std::lock_guard<std::mutex> lock(mutex);
        beams.push_back(content);
    }
    void invalidateVirtualCursor() override {
        std::lock_guard<std::mutex> lock(mutex);
        ++cursorInvalidations;
    }
    RemoteMicEngine* remoteMic() override { return withMic ? &mic : nullptr; }
    bool queueDisplayPreparation(bool portrait, std::function<bool()> abandoned,
                                 std::function<void()> done) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (display == Display::RefuseToQueue) return false;
        preparations.push_back(portrait ? "portrait" : "landscape");
        if (display == Display::CompleteAtOnce && !abandoned())
            done();
        else
            pendingDone = std::move(done);
        return true;
    }
    void addPointerSink(void*) override {}
    void removePointerSink(void*) override {}
    bool askedCaptureSize(int32_t* width, int32_t* height, std::string* source) const override {
        if (askedWidth <= 0 || askedHeight <= 0) return false;
        *width = askedWidth;
        *height = askedHeight;
        *source = "the size the test asked for";
        return true;
    }

    std::mutex mutex;  // guards the records below
    std::vector<QString> copied;
    std::vector<QString> beams;
    std::vector<std::string> preparations;
    int cursorInvalidations = 0;
    std::function<void()> pendingDone;
    Display display = Display::CompleteAtOnce;
    bool withMic = true;
    // What askedCaptureSize answers; none while either is 0. Set before the
    // session starts.
    int32_t askedWidth = 0;
    int32_t askedHeight = 0;
    RecordingMic mic;
};

}  // namespace Tavro::testing
