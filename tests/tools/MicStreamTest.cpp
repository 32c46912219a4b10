// The tablet-client command's microphone file as the packets it sends:
// decoded, they hold the whole file to its last sample, at each rate the
// command streams. (The encoder gives every sample out later by its
// look-ahead; the file's own packets alone leave its end behind.)
#include "tests/audio/AudioFixtures.h"
#include "tools/tablet-client/MicStream.h"

#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <opus/opus.h>
#include <string>
#include <vector>

namespace Tavro {
namespace {

struct RateCase {
    const char* name;
    int rate;
};
const RateCase KRates[] = {{"At48kHz", 48000}, {"At16kHz", 16000}, {"At8kHz", 8000}};

class MicStreamEnd : public ::testing::TestWithParam<RateCase> {};

TEST_P(MicStreamEnd, DecodedPacketsHoldTheFilesLastSample) {
    // 200 ms of silence, then a 1 kHz tone at -12 dBFS to the last sample.
    const int rate = GetParam().rate;
    constexpr double KLevel = 0.25;
    std::vector<int16_t> file(size_t(rate) * 3 / 10, 0);
    for (size_t i = size_t(rate) / 5; i < file.size(); ++i)
        file[i] =
            int16_t(std::lround(32768 * KLevel * std::sin(2 * std::numbers::pi * 1000.0 * double(i) / rate)));
    AudioTest::TempDir dir;
    const std::string path = dir.file("mic.wav");
    AudioTest::writeWav(path, file, rate);

    tablet::MicStream mic;
    std::string error;
    ASSERT_TRUE(mic.open(path, &error)) << error;
    int status = OPUS_OK;
    OpusDecoder* decoder = opus_decoder_create(AudioTest::KRate, 1, &status);
    ASSERT_EQ(status, OPUS_OK);
    std::vector<float> decoded;
    float frame[480];
    tablet::MicStream::Packet packet;
    size_t packets = 0;
    while (mic.next(&packet, &error)) {
        const int n = opus_decode_float(decoder, packet.opus.data(), int(packet.opus.size()), frame, 480, 0);
        ASSERT_EQ(n, 480);
        decoded.insert(decoded.end(), frame, frame + n);
        ++packets;
    }
    opus_decoder_destroy(decoder);
    EXPECT_TRUE(error.empty()) << error;
    EXPECT_EQ(packets, mic.packetCount());
    // The decoded tone lasts as long as the file's: 100 ms.
    EXPECT_NEAR(double(AudioTest::toneSamples(decoded, 1000.0, KLevel)), AudioTest::KRate / 10, 96.0)
        << "samples of the tone decoded at 48 kHz";
}

INSTANTIATE_TEST_SUITE_P(Rates, MicStreamEnd, ::testing::ValuesIn(KRates),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Tavro
