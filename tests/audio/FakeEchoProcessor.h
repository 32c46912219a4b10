#pragma once
// A processor for the echo canceller's tests: it takes a set time on the
// test's clock, returns set results, reports set statistics, and outputs the
// near end delayed by 430 samples and scaled (as an echo canceller's aligned,
// attenuated output), recording what it was given.

#include "engine/audio/EchoProcessor.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace Tavro::AudioTest {

struct FakeEchoState {
    int64_t* clock = nullptr;     // advanced by processNs per frame
    int64_t processNs = 1000000;  //
    int result = 0;               // returned by process()
    bool nanOutput = false;
    bool throwInProcess = false;
    bool failBuild = false;
    float gain = 0.5f;
    int delaySamples = 430;
    std::optional<double> erle;
    std::optional<int32_t> delayMs;
    // Run inside each process() call, on the worker's thread, while the
    // engine's state lock is free (what another thread may do meanwhile).
    std::function<void()> duringProcess;

    int builds = 0;
    int frames = 0;
    int statisticsCalls = 0;
    float lastCapturePeak = 0;
    std::vector<float> lastRender = std::vector<float>(480, 0.0f);
};

class FakeEchoProcessor final : public IEchoProcessor {
public:
    explicit FakeEchoProcessor(std::shared_ptr<FakeEchoState> state)
        : mState(std::move(state)), mHistory(size_t(mState->delaySamples) + 480, 0.0f) {}

    int processReverse(const float* render, float* renderOut) override {
        std::copy(render, render + 480, mState->lastRender.begin());
        std::copy(render, render + 480, renderOut);
        return 0;
    }

    int process(float* capture) override {
        if (mState->throwInProcess) throw std::runtime_error("processor fault");
        ++mState->frames;
        if (mState->duringProcess) mState->duringProcess();
        if (mState->clock) *mState->clock += mState->processNs;
        float peak = 0;
        for (int i = 0; i < 480; ++i)
            peak = std::max(peak, std::fabs(capture[i]));
        mState->lastCapturePeak = peak;
        if (mState->result != 0) return mState->result;
        // history = previous delaySamples samples, then this frame.
        const size_t d = size_t(mState->delaySamples);
        std::copy(capture, capture + 480, mHistory.begin() + long(d));
        for (size_t i = 0; i < 480; ++i)
            capture[i] = mHistory[i] * mState->gain;
        std::copy(mHistory.begin() + 480, mHistory.end(), mHistory.begin());
        if (mState->nanOutput) capture[100] = NAN;
        return 0;
    }

    Statistics statistics() override {
        ++mState->statisticsCalls;
        return {mState->erle, mState->delayMs};
    }

private:
    std::shared_ptr<FakeEchoState> mState;
    std::vector<float> mHistory;
};

inline EchoProcessorFactory fakeFactory(std::shared_ptr<FakeEchoState> state) {
    return [state](std::string* error) -> std::unique_ptr<IEchoProcessor> {
        ++state->builds;
        if (state->failBuild) {
            if (error) *error = "no processor";
            return nullptr;
        }
        return std::make_unique<FakeEchoProcessor>(state);
    };
}

}  // namespace Tavro::AudioTest
