/*
 * Drives one short capture stream from content query to stop on the calling thread, turning each
 * asynchronous ScreenCaptureKit completion into a bounded semaphore wait. Results cross threads
 * through shared heap objects, so a completion that fires after its wait ran out still writes to
 * live memory. The order is fixed: pick a display, create the stream and attach the output, start,
 * wait for a frame, stop. A failure up to the start logs one line and returns KProbeFailed.
 */
#include "capture-service/DirectProbe.h"

#include "capture-service/ServiceLog.h"
#include "platform/capture/ScreenCaptureKit.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/display/Display.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace Tavro::Service {
namespace {

namespace sck = platform::capture::sck;
namespace dispatch = platform::dispatch;
using namespace std::chrono_literals;

constexpr const char* KQueueLabel = "com.halvenworks.vycapture.probe";
constexpr auto KContentWait = 10s;
constexpr auto KStartWait = 10s;
constexpr auto KFrameWait = 1500ms;
constexpr auto KStopWait = 2s;

// Signals firstFrame once, at the first screen sample.
class ProbeOutput final : public sck::StreamOutput {
public:
    explicit ProbeOutput(std::shared_ptr<dispatch::Semaphore> firstFrame)
        : mFirstFrame(std::move(firstFrame)) {}
    const std::shared_ptr<dispatch::Semaphore>& firstFrame() const { return mFirstFrame; }

    void didOutputSampleBuffer(sck::Stream&, const sck::SampleBuffer&, sck::OutputType type) override {
        if (type != sck::OutputType::Screen) return;
        // The exchange tests and sets the flag in one step, so even overlapping callbacks give a
        // single signal; later frames are dropped here.
        if (mSeen.exchange(true)) return;
        mFirstFrame->signal();
    }

private:
    std::atomic<bool> mSeen{false};
    std::shared_ptr<dispatch::Semaphore> mFirstFrame;
};

// What the completions found, shared with them (one may come after its wait
// ran out).
struct Findings {
    dispatch::Semaphore done;
    std::mutex mutex;  // guards the fields below
    std::optional<sck::ShareableDisplay> display;
    std::string error;  // the last error's description
    bool started = false;
};

std::string withError(const char* line, const std::string& error) {
    return error.empty() ? std::string(line) : std::string(line) + " - " + error;
}

}  // namespace

int runDirectProbe() {
    const uint32_t target = platform::display::mainDisplayId();
    auto found = std::make_shared<Findings>();
    sck::getShareableContent([found, target](std::shared_ptr<const sck::ShareableContent> content,
                                             std::shared_ptr<const sck::Error> error) {
        {
            std::lock_guard lock(found->mutex);
            if (error) found->error = error->description;
            // An error outweighs content: if both arrive, display stays empty and the probe ends
            // with the error text.
            if (content && !error) {
                for (const sck::ShareableDisplay& d : content->displays) {
                    if (d.displayID == target) found->display = d;
                }
                if (!found->display && !content->displays.empty()) found->display = content->displays.front();
            }
        }
        found->done.signal();
    });
    if (!found->done.wait(KContentWait)) {
        ServiceLog::err("direct probe: no shareable content");
        return KProbeFailed;
    }
    // Copied out under the lock so the rest of the probe works on its own values, whatever thread
    // filled them in.
    std::optional<sck::ShareableDisplay> display;
    std::string error;
    {
        std::lock_guard lock(found->mutex);
        display = found->display;
        error = found->error;
    }
    if (!display) {
        ServiceLog::err(withError("direct probe: no shareable display", error));
        return KProbeFailed;
    }

    sck::StreamConfiguration config;
    config.width = 2;
    config.height = 2;
    config.minimumFrameInterval = 0.1;
    config.showsCursor = false;
    config.queueDepth = 3;
    auto output = std::make_shared<ProbeOutput>(std::make_shared<dispatch::Semaphore>(0));
    const dispatch::Queue queue = dispatch::Queue::serial(KQueueLabel);
    std::shared_ptr<sck::Stream> stream = sck::Stream::create(sck::ContentFilter(*display), config, nullptr);
    sck::Error addError;
    // The null test comes first, so a failed create never reaches addStreamOutput.
    if (!stream || !stream->addStreamOutput(output, sck::OutputType::Screen, queue, &addError)) {
        ServiceLog::err("direct probe: could not make a stream");
        return KProbeFailed;
    }

    // The start gets fresh Findings, so nothing left from the content query can be mistaken for
    // its answer.
    auto start = std::make_shared<Findings>();
    stream->startCapture([start](const sck::Error* e) {
        {
            std::lock_guard lock(start->mutex);
            start->started = e == nullptr;
            if (e) start->error = e->description;
        }
        start->done.signal();
    });
    const bool answered = start->done.wait(KStartWait);
    bool started = false;
    {
        std::lock_guard lock(start->mutex);
        started = start->started;
        error = start->error;
    }
    // The completion can land between the timeout and the lock above, leaving started true with
    // answered false. Both are required, so a late start still counts as a failure.
    if (!answered || !started) {
        ServiceLog::err(withError("direct probe: stream did not start", error));
        return KProbeFailed;
    }

    // The result only picks the wording of the final line; a stream that started without
    // delivering a frame still returns KProbeStarted.
    const bool frame = output->firstFrame()->wait(KFrameWait);
    auto stopped = std::make_shared<dispatch::Semaphore>(0);
    stream->stopCapture([stopped](const sck::Error*) { stopped->signal(); });
    // Neither a stop error nor a timeout changes the outcome; the wait just gives the stream time
    // to wind down before the function returns.
    stopped->wait(KStopWait);
    ServiceLog::out("direct probe: stream ran on display " + std::to_string(display->displayID) +
                    (frame ? ", frame delivered" : ", no frame yet"));
    return KProbeStarted;
}

}  // namespace Tavro::Service
