/*
 * Wraps one WebRTC audio processing module so that echo is removed from 48 kHz mono sound. Played
 * sound goes through processReverse, which gives the canceller its reference; microphone sound
 * goes through process, which overwrites the caller's buffer with the result. Both calls and the
 * statistics share the same module, so the canceller's state carries over between them. The create
 * function configures the module first and wraps it only once initialisation has succeeded.
 */
#include "engine/audio/WebRtcEchoProcessor.h"

#include <api/audio/echo_canceller3_config.h>
#include <api/audio/echo_control.h>
#include <modules/audio_processing/aec3/echo_canceller3.h>
#include <modules/audio_processing/include/audio_processing.h>
#include <mutex>
#include <rtc_base/logging.h>

namespace Tavro {
namespace {

constexpr int KSampleRate = 48000;

// Hands the processing module an EchoCanceller3 built from one held
// configuration, with no separate multichannel configuration.
class Aec3Factory final : public webrtc::EchoControlFactory {
public:
    explicit Aec3Factory(const webrtc::EchoCanceller3Config& config) : mConfig(config) {}

    // Passes the held configuration with the rate and channel counts given by the module, so the
    // module can ask for a fresh controller again and get the same tuning.
    std::unique_ptr<webrtc::EchoControl> Create(int sampleRateHz, int renderChannels,
                                                int captureChannels) override {
        return std::make_unique<webrtc::EchoCanceller3>(mConfig, absl::nullopt, sampleRateHz, renderChannels,
                                                        captureChannels);
    }

private:
    webrtc::EchoCanceller3Config mConfig;
};

class WebRtcEchoProcessor final : public IEchoProcessor {
public:
    WebRtcEchoProcessor(rtc::scoped_refptr<webrtc::AudioProcessing> processor)
        : mProcessor(std::move(processor)), mStream(KSampleRate, 1) {}

    int processReverse(const float* render, float* renderOut) override {
        const float* in[1] = {render};
        float* out[1] = {renderOut};
        return mProcessor->ProcessReverseStream(in, mStream, mStream, out);
    }

    int process(float* capture) override {
        // The module's interface wants a delay ahead of ProcessStream while echo processing is on.
        // 0 offers no estimate; AEC3 works out the real delay from the signals.
        mProcessor->set_stream_delay_ms(0);
        const float* in[1] = {capture};
        float* out[1] = {capture};
        return mProcessor->ProcessStream(in, mStream, mStream, out);
    }

    Statistics statistics() override {
        const webrtc::AudioProcessingStats stats = mProcessor->GetStatistics();
        Statistics result;
        // The module leaves a figure empty while it has none, so the matching field keeps the
        // value Statistics starts with.
        if (stats.echo_return_loss_enhancement)
            result.echoReturnLossEnhancement = *stats.echo_return_loss_enhancement;
        if (stats.delay_ms) result.delayMs = *stats.delay_ms;
        return result;
    }

private:
    rtc::scoped_refptr<webrtc::AudioProcessing> mProcessor;
    webrtc::StreamConfig mStream;
};

}  // namespace

std::unique_ptr<IEchoProcessor> createWebRtcEchoProcessor(std::string* error) {
    // WebRTC describes every module it builds at its informational level;
    // the engine's standard error keeps only its warnings and errors.
    static std::once_flag quiet;
    // The log level belongs to the whole process, not to one processor, so it is set once even
    // when several threads create processors.
    std::call_once(quiet, [] { rtc::LogMessage::LogToDebug(rtc::LS_WARNING); });
    webrtc::EchoCanceller3Config aec3;
    aec3.delay.num_filters = 10;
    // Validate works in place: it moves out-of-range settings to their limits, so it must run
    // before the factory copies the configuration.
    webrtc::EchoCanceller3Config::Validate(&aec3);

    webrtc::AudioProcessing::Config config;
    config.echo_canceller.enabled = true;
    // Left on, this would bring in the module's high-pass filter together with the echo canceller.
    config.echo_canceller.enforce_high_pass_filtering = false;

    rtc::scoped_refptr<webrtc::AudioProcessing> processor =
        webrtc::AudioProcessingBuilder().SetEchoControlFactory(std::make_unique<Aec3Factory>(aec3)).Create();
    if (!processor) {
        if (error) *error = "cannot create the audio processing module";
        return nullptr;
    }
    processor->ApplyConfig(config);
    const webrtc::StreamConfig stream(KSampleRate, 1);
    // In order: capture in, capture out, render in, render out. With equal formats the module has
    // no rate or channel count to convert.
    const webrtc::ProcessingConfig streams{{stream, stream, stream, stream}};
    const int result = processor->Initialize(streams);
    if (result != 0) {
        if (error) *error = "cannot initialise the audio processing module (" + std::to_string(result) + ")";
        return nullptr;
    }
    return std::make_unique<WebRtcEchoProcessor>(std::move(processor));
}

}  // namespace Tavro
