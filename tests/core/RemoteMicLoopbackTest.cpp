// The tablet's microphone stream in real time: a tablet-mode client sends a
// real Opus stream over loopback TCP to an in-process server whose engine
// writes to a recording sink, with 0-80 ms of arrival jitter (which also
// reorders frames), 2 % loss and some frames on the datagram lane. The sink
// must receive one block per 10 ms of wall-clock time and audio that matches
// opusdec's decode of the same stream outside the lost frames; the client
// must see the stream's statuses and refusals. A wake from sleep during a
// stream resets what the engine reports at once.
#include "engine/audio/RemoteAudioJitterEstimator.h"
#include "engine/audio/RemoteMicEngine.h"
#include "engine/base/Global.h"
#include "engine/core/Server.h"
#include "engine/core/StatusLines.h"
#include "engine/protocol/LaneMic.h"
#include "platform/power/PowerSim.h"
#include "shared/ByteOrder.h"
#include "tests/audio/OpusFixtures.h"
#include "tests/core/LoopbackServerFixture.h"
#include "tests/support/LaneClient.h"
#include "tests/support/RecordingAudioSink.h"
#include "tests/support/TabletClient.h"
#include "tests/support/TabletSender.h"

#include <QString>
#include <QTime>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Tavro {
namespace {

using testing::LaneClient;
using testing::RecordingAudioSink;
using testing::spinUntil;
using testing::TabletClient;
using testing::TabletEnvelope;
namespace P = testing::TabletPayload;

constexpr int KBlock = 480;
constexpr int64_t KTickNs = 10000000;
constexpr uint32_t KSeed = 22;
constexpr double KLoss = 0.02;
constexpr int KMaxJitterMs = 80;
constexpr int KDatagramEvery = 7;  // every 7th frame (from frame 21) goes by datagram
constexpr int KCleanStart = 20;    // frames sent without loss or datagram while the stream primes
constexpr int KWindow = 2400;      // 50 ms correlation windows
constexpr double KFloor = 0.95;    // normalized cross-correlation every clean window reaches
constexpr int KLossMargin = 960;   // samples after a lost frame where the decoder still recovers

const AudioTest::OpusStream& speechStream() {
    static AudioTest::TempDir dir;
    static const AudioTest::OpusStream stream =
        AudioTest::encodeOpus(dir, AudioTest::soxSpeechLike(dir, 3.0), "speech", "--bitrate 64 --hard-cbr");
    return stream;
}

std::vector<uint8_t> laneFrame(uint32_t generation, uint32_t sequence, const std::vector<uint8_t>& opus) {
    std::vector<uint8_t> f(LaneMic::KHeaderBytes + opus.size(), 0);
    storeLe32(f.data(), generation);
    storeLe32(f.data() + 4, sequence);
    storeLe64(f.data() + 8, uint64_t(sequence) * KBlock);
    storeLe16(f.data() + 16, uint16_t(opus.size()));
    storeLe16(f.data() + 18, uint16_t(int16_t(-2000)));
    storeLe16(f.data() + 20, uint16_t(int16_t(-600)));
    std::copy(opus.begin(), opus.end(), f.begin() + LaneMic::KHeaderBytes);
    return f;
}

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Normalized cross-correlation of out[s, s + n) with ref[s - lag, s - lag + n).
double correlation(const std::vector<int16_t>& out, const std::vector<float>& ref, size_t s, int lag, int n) {
    double xy = 0, xx = 0, yy = 0;
    for (int i = 0; i < n; ++i) {
        const double x = out[s + size_t(i)] / 32768.0;
        const double y = ref[size_t(int64_t(s) - lag + i)];
        xy += x * y;
        xx += x * x;
        yy += y * y;
    }
    return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
}

class RemoteMicLoopback : public testing::LoopbackServerFixture {
protected:
    void SetUp() override {
        ASSERT_FALSE(speechStream().packets.empty()) << "sox, opusenc or opusdec failed";
        hadDatagramSwitch = std::getenv("VY_DATAGRAM") != nullptr;
        qputenv("VY_DATAGRAM", "1");
        useTestPattern(64, 48, true);
        sink = std::make_shared<RecordingAudioSink>();
        server = std::make_unique<Server>(0, nullptr, sink);
        ASSERT_TRUE(listenAndStart());
    }
    void TearDown() override {
        server.reset();
        if (!hadDatagramSwitch) qunsetenv("VY_DATAGRAM");
        GVyMode = false;
        installCaptureFactory();
    }

    // Statuses of kind 6 the client has read so far, as (state, fault).
    static std::vector<std::pair<int, int>> statuses(const TabletClient& client) {
        std::vector<std::pair<int, int>> all;
        for (const TabletEnvelope& e : client.envelopes())
            if (e.kind == TabletClient::KAudioStatus) all.emplace_back(e.u8(4), e.u8(5));
        return all;
    }
    // Reads statuses until the "no stream" refusal (5/10) arrives.
    static bool readUntilNoStream(TabletClient& client) {
        for (int i = 0; i < 8; ++i) {
            TabletEnvelope status;
            if (!nextStatus(client, &status)) return false;
            if (status.u8(4) == 5 && status.u8(5) == 10) return true;
        }
        return false;
    }
    // Reads until a status arrives; *status is it.
    static bool nextStatus(TabletClient& client, TabletEnvelope* status) {
        return client.waitForEnvelope(TabletClient::KAudioStatus, status);
    }

    std::shared_ptr<RecordingAudioSink> sink;
    bool hadDatagramSwitch = false;
};

TEST_F(RemoteMicLoopback, JitteredLossyStreamPlaysInRealTimeAndMatchesTheReferenceDecode) {
    const AudioTest::OpusStream& stream = speechStream();
    const size_t frames = stream.packets.size();
    TabletClient client(5000), intruder(5000);
    LaneClient lanes(5000);
    RemoteMicEngine* engine = server->remoteMic();
    ASSERT_NE(engine, nullptr);
    {
        std::lock_guard<std::mutex> lock(sink->mutex);
        sink->noteAtWrite = [engine] {
            return std::pair<uint64_t, uint64_t>(engine->underruns.load() + engine->plc.load(),
                                                 engine->rebuffers.load());
        };
    }
    std::set<size_t> lost;
    size_t viaDatagram = 0;
    int64_t firstSendNs = 0, lastSendNs = 0;
    int64_t senderLateNs = 0;    // the most a frame left after its time
    size_t senderLateFrame = 0;  // the frame that left latest
    // The longest a frame the tablet had sent was seen not yet taken in by
    // the engine (looked at before each send), and that frame.
    int64_t receiveHoldNs = 0;
    size_t receiveHoldFrame = 0;
    uint32_t generation = 0;
    std::string why;
    const auto step = [&](bool ok, const std::string& what, const std::string& error) {
        if (!ok && why.empty()) why = what + ": " + error;
        return ok;
    };

    ASSERT_TRUE(runClient(
        [&] {
            if (!step(
                    client.connectTo(port) && client.handshake() &&
                        client.setEncodings(TabletClient::tabletEncodings({21, TabletClient::KTileLanes})) &&
                        client.requestScreen(false),
                    "connect", client.error()))
                return false;
            TabletClient::ServerMessage message;
            for (int i = 0; i < 400 && message.type != 251; ++i)
                if (!step(client.readMessage(&message), "lane offer", client.error())) return false;
            if (!step(message.type == 251 && lanes.open(message.laneOffer) && client.lanesControl(0x81),
                      "datagram lane", lanes.error()))
                return false;
            TabletEnvelope offer, started;
            if (!step(client.sendEnvelope(TabletClient::KAudioHello, P::audioHello()) &&
                          client.waitForEnvelope(TabletClient::KAudioOffer, &offer),
                      "offer", client.error()))
                return false;
            generation = offer.u32(0);
            if (!step(client.sendEnvelope(TabletClient::KAudioStart, P::audioStart(generation)) &&
                          nextStatus(client, &started),
                      "start", client.error()))
                return false;

            // The schedule: frame i leaves at i x 10 ms plus its jitter.
            std::mt19937 random(KSeed);
            std::uniform_int_distribution<int> jitter(0, KMaxJitterMs);
            std::uniform_real_distribution<double> chance(0.0, 1.0);
            struct Send {
                int64_t atNs;
                size_t index;
                bool datagram;
            };
            std::vector<Send> sends;
            for (size_t i = 0; i < frames; ++i) {
                const int64_t at = int64_t(i) * KTickNs + int64_t(jitter(random)) * 1000000;
                const bool drop = i >= size_t(KCleanStart) && chance(random) < KLoss;
                if (drop) {
                    lost.insert(i);
                    continue;
                }
                const bool datagram = i > size_t(KCleanStart) && i % KDatagramEvery == 0;
                viaDatagram += datagram ? 1 : 0;
                sends.push_back({at, i, datagram});
            }
            std::stable_sort(sends.begin(), sends.end(),
                             [](const Send& a, const Send& b) { return a.atNs < b.atNs; });
            // The tablet keeps its schedule whatever the Mac is busy with.
            const testing::SendsAsTablet tablet;
            const auto start = std::chrono::steady_clock::now();
            firstSendNs = steadyNs();
            bool wrongGenerationSent = false;
            // When each send left, in sending order: frames reach the engine
            // in that order (either path takes well under a millisecond).
            std::vector<int64_t> sentAtNs;
            sentAtNs.reserve(sends.size());
            for (const Send& s : sends) {
                std::this_thread::sleep_until(start + std::chrono::nanoseconds(s.atNs));
                const int64_t now = steadyNs();
                if (const int64_t late = now - firstSendNs - s.atNs; late > senderLateNs) {
                    senderLateNs = late;
                    senderLateFrame = s.index;
                }
                // Every frame of the stream the engine took in is counted
                // once: queued, filled into its gap, or dropped as too late.
                const size_t taken =
                    size_t(engine->received.load() + engine->lateFilled.load() + engine->duplicates.load());
                if (taken < sentAtNs.size() && now - sentAtNs[taken] > receiveHoldNs) {
                    receiveHoldNs = now - sentAtNs[taken];
                    receiveHoldFrame = sends[taken].index;
                }
                sentAtNs.push_back(steadyNs());
                const std::vector<uint8_t>& opus = stream.packets[s.index];
                const uint32_t sequence = uint32_t(s.index);
                const bool ok =
                    s.datagram ? lanes.sendClientMessages(LaneMic::KChannel,
                                                          {{0, laneFrame(generation, sequence, opus)}})
                               : client.sendEnvelope(
                                     TabletClient::KAudioFrame,
                                     P::audioFrame(generation, sequence, uint64_t(sequence) * KBlock, opus));
                if (!step(ok, "frame " + std::to_string(s.index), client.error() + lanes.error()))
                    return false;
                if (!wrongGenerationSent && s.index >= frames / 2) {
                    // A frame of a generation the stream does not have is refused.
                    wrongGenerationSent = client.sendEnvelope(TabletClient::KAudioFrame,
                                                              P::audioFrame(generation + 1, 1, 480, opus));
                }
            }
            lastSendNs = steadyNs();

            // Another session's frame while this one owns the stream.
            TabletEnvelope other;
            if (!step(intruder.connectTo(port) && intruder.handshake() &&
                          intruder.setEncodings(TabletClient::tabletEncodings()) &&
                          intruder.requestScreen(false) &&
                          intruder.sendEnvelope(TabletClient::KAudioFrame,
                                                P::audioFrame(generation, 1, 480, stream.packets[0])) &&
                          nextStatus(intruder, &other),
                      "intruder", intruder.error()))
                return false;
            // The owner stops; a frame after that finds no stream.
            return step(client.sendEnvelope(TabletClient::KAudioStop, P::audioStop(generation, 0)) &&
                            client.sendEnvelope(
                                TabletClient::KAudioFrame,
                                P::audioFrame(generation, uint32_t(frames), 0, stream.packets[0])),
                        "stop", client.error()) &&
                   step(readUntilNoStream(client), "statuses", client.error());
        },
        30000))
        << why;

    // Statuses: started (3), playing (4), wrong generation (6/9), stopped
    // (5/0), no stream (5/10); the intruder got 6/2.
    const std::vector<std::pair<int, int>> seen = statuses(client);
    const std::vector<std::pair<int, int>> expected{{3, 0}, {4, 0}, {6, 9}, {5, 0}, {5, 10}};
    EXPECT_EQ(seen, expected);
    const std::vector<std::pair<int, int>> intruderSeen = statuses(intruder);
    EXPECT_EQ(intruderSeen, (std::vector<std::pair<int, int>>{{6, 2}}));

    EXPECT_EQ(engine->datagrams.load(), viaDatagram);
    EXPECT_GT(viaDatagram, 0u);
    ASSERT_TRUE(spinUntil([&] { return sink->waitFor([&] { return sink->ends > 0; }, 10); }, 3000))
        << "the stop ends the sink";

    std::vector<int16_t> out;
    std::vector<int64_t> times;
    // At each write: underruns and concealed frames, and rebuffers, so far.
    std::vector<std::pair<uint64_t, uint64_t>> notes;
    {
        std::lock_guard<std::mutex> lock(sink->mutex);
        out = sink->samplesWritten;
        times = sink->writeTimesNs;
        notes = sink->notesAtWrites;
        EXPECT_EQ(sink->begins, 1);
    }
    ASSERT_FALSE(times.empty());
    ASSERT_EQ(notes.size(), times.size());
    // What each side did, for the messages: how late the sender was, how
    // long a frame took to reach the engine (a receiving side held off the
    // processor), the longest the engine went without a new frame, what the
    // engine made of it (rebuffers, underruns, frames concealed or come too
    // late) and the longest pause between two writes.
    int64_t longestWriteGapNs = 0;
    size_t longestWriteGapAt = 0;
    for (size_t k = 1; k < times.size(); ++k) {
        if (times[k] - times[k - 1] > longestWriteGapNs) {
            longestWriteGapNs = times[k] - times[k - 1];
            longestWriteGapAt = k;
        }
    }
    const std::string sides =
        "; frame " + std::to_string(senderLateFrame) + " left " + std::to_string(senderLateNs / 1000000) +
        " ms after its time; frame " + std::to_string(receiveHoldFrame) + " waited at least " +
        std::to_string(receiveHoldNs / 1000000) + " ms to reach the engine; the engine went up to " +
        std::to_string(engine->maxGapMs.load()) + " ms without a frame, rebuffered " +
        std::to_string(engine->rebuffers.load()) + " times, underran " +
        std::to_string(engine->underruns.load()) + " times, concealed " + std::to_string(engine->plc.load()) +
        " and recovered " + std::to_string(engine->fec.load()) + " frames, took " +
        std::to_string(engine->lateFilled.load()) + " late and dropped " +
        std::to_string(engine->duplicates.load()) + " too late; write " + std::to_string(longestWriteGapAt) +
        " came " + std::to_string(longestWriteGapNs / 1000000) + " ms after the one before";

    // One block per 10 ms while frames flow: each write's offset from a
    // 10 ms grid (its time less its index times 10 ms) stays where it was,
    // from the first writes up to the last frame sent, but for scheduling
    // delays of a few ms; a lost or an extra block would move it by 10 ms.
    // A stall of the machine over 100 ms makes the worker re-base its
    // deadline (it drops the blocks of the stall), and a rebuffer starts
    // again when frames come, so either starts a new grid.
    const int64_t firstWrite = times.front();
    ASSERT_GT(lastSendNs, firstWrite);
    const size_t written = size_t(std::upper_bound(times.begin(), times.end(), lastSendNs) - times.begin());
    ASSERT_GE(written, 2u);
    // The writes while frames flowed where the engine had nothing to play:
    // an underrun fades the block out, a frame that came after its time is
    // concealed, a rebuffer (no frame for over 120 ms) waits for frames and
    // drops what the worker held. The engine keeps its safety margin above
    // the jitter it has seen, and the schedule's losses are all recovered
    // from the next frame: while every frame reaches the engine within that
    // margin of leaving the tablet, no write starves. Only a receiving side
    // held off the processor for longer (on a busy machine) may make the
    // engine starve.
    std::vector<size_t> starved;
    for (size_t k = 1; k < written; ++k)
        if (notes[k] != notes[k - 1]) starved.push_back(k);
    if (receiveHoldNs <= int64_t(RemoteAudioJitterEstimator::KSafetyMarginMs * 1e6)) {
        EXPECT_TRUE(starved.empty()) << starved.size() << " writes starved while frames kept coming" << sides;
    }
    const auto rebufferedBefore = [&](size_t k) { return notes[k].second != notes[k - 1].second; };
    const int64_t lastWrite = times[written - 1];
    const auto medianOffset = [&](size_t begin, size_t from, size_t to) {
        std::vector<int64_t> offsets;
        for (size_t k = from; k < to; ++k)
            offsets.push_back(times[k] - int64_t(k - begin) * KTickNs);
        std::nth_element(offsets.begin(), offsets.begin() + long(offsets.size() / 2), offsets.end());
        return offsets[offsets.size() / 2];
    };
    size_t checkedWrites = 0;
    for (size_t begin = 0, k = 1; k <= written; ++k) {
        if (k < written && times[k] - times[k - 1] <= 100 * 1000000 && !rebufferedBefore(k)) continue;
        constexpr size_t KEdge = 50;
        if (k - begin >= 2 * KEdge) {
            const int64_t drift =
                medianOffset(begin, k - KEdge, k) - medianOffset(begin, begin, begin + KEdge);
            EXPECT_LT(std::abs(drift), KTickNs / 2)
                << "writes " << begin << " to " << k << " drift by " << drift / 1000000 << " ms; first write "
                << (firstWrite - firstSendNs) / 1000000 << " ms after the first frame" << sides;
            checkedWrites += k - begin;
        }
        begin = k;
    }
    EXPECT_GT(checkedWrites, written / 2) << "most writes are on one grid";
    EXPECT_LT(lastSendNs - lastWrite, 2 * KTickNs) << "the writes kept up until the last frame" << sides;

    // The audio: per 50 ms window, the best lag near the previous one; every
    // window clear of a lost frame (and of the first block's fade-in) and of
    // a starved write correlates above the floor with opusdec's decode.
    // Past a starved write the lag is searched for afresh: the fade-out and
    // the rebuffer's drop move the stream by up to a few blocks, and every
    // frame dropped as come too late by one more.
    const std::vector<float>& ref = stream.reference;
    const int preSkip = int(stream.preSkip);
    const size_t usable = std::min(out.size(), written * KBlock);
    int lag = preSkip;
    int checked = 0;
    int reach = 2400;  // samples either side of the lag searched; narrow once a window is placed
    for (size_t s = 2 * KBlock; s + KWindow <= usable; s += KWindow) {
        bool nearStarved = false;
        for (size_t k : starved)
            if (s < (k + 1) * KBlock + KLossMargin && s + KWindow > k * KBlock) nearStarved = true;
        if (nearStarved) {
            reach = 4800 + KBlock * int(engine->duplicates.load());
            continue;
        }
        double best = -2;
        int bestLag = lag;
        for (int l = lag - reach; l <= lag + reach; ++l) {
            if (int64_t(s) - l < 0 || int64_t(s) - l + KWindow > int64_t(ref.size())) continue;
            const double c = correlation(out, ref, s, l, KWindow);
            if (c > best) {
                best = c;
                bestLag = l;
            }
        }
        if (best < -1) break;  // past the reference's end
        // The window's span in the reference, in 480-sample frames of the
        // decoder's output (which carries the pre-skip).
        const int64_t refStart = int64_t(s) - bestLag + preSkip;
        const int64_t refEnd = refStart + KWindow;
        bool nearLoss = false;
        for (size_t i : lost) {
            const int64_t lossStart = int64_t(i) * KBlock, lossEnd = lossStart + KBlock + KLossMargin;
            if (refEnd > lossStart - KBlock && refStart < lossEnd) nearLoss = true;
        }
        if (nearLoss) continue;
        lag = bestLag;
        reach = 480;
        ++checked;
        EXPECT_GT(best, KFloor) << "window at output sample " << s << ", lag " << bestLag << sides;
    }
    EXPECT_GE(checked, 20) << "clean windows compared";
}

// The Mac wakes while the tablet streams: the engine's resync drops the
// queue and the jitter target, and the snapshot the status lines print
// shows the engine's target at once, before any further frame. Every
// decoded frame is counted once by the echo diagnostics.
TEST_F(RemoteMicLoopback, WakeDuringAStreamReportsTheEnginesTargetAtOnce) {
    const AudioTest::OpusStream& stream = speechStream();
    TabletClient client(5000);
    // 1: the first stretch is sent; 2: the test woke the Mac; 3: the 40
    // frames after the wake are played.
    std::atomic<int> phase{0};
    std::string why;
    testing::ClientThread thread([&] {
        TabletEnvelope offer, started;
        if (!(client.connectTo(port) && client.handshake() &&
              client.setEncodings(TabletClient::tabletEncodings()) && client.requestScreen(false) &&
              client.sendEnvelope(TabletClient::KAudioHello, P::audioHello()) &&
              client.waitForEnvelope(TabletClient::KAudioOffer, &offer))) {
            why = client.error();
            return false;
        }
        const uint32_t generation = offer.u32(0);
        if (!client.sendEnvelope(TabletClient::KAudioStart, P::audioStart(generation)) ||
            !nextStatus(client, &started)) {
            why = client.error();
            return false;
        }
        // 40 frames on time, then one 250 ms late (the jitter target rises
        // to 260 ms), then 20 on time; after the wake 40 more, and on until
        // the test has seen them played (a tablet streams on: a sender held
        // off the processor on a busy machine makes the engine rebuffer,
        // which ends only once frames come again).
        const auto send = [&](uint32_t from, uint32_t to, int64_t lateMs) {
            const auto start = std::chrono::steady_clock::now();
            for (uint32_t i = from; i < to && !(i >= 100 && phase.load() == 3); ++i) {
                std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (i - from)) +
                                              std::chrono::milliseconds(i > from ? lateMs : 0));
                if (!client.sendEnvelope(
                        TabletClient::KAudioFrame,
                        P::audioFrame(generation, i, uint64_t(i) * KBlock, stream.packets[i]))) {
                    why = client.error();
                    return false;
                }
            }
            return true;
        };
        if (!send(0, 40, 0) || !send(40, 60, 250)) return false;
        phase = 1;
        for (int i = 0; i < 10000 && phase.load() != 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return phase.load() == 2 && send(60, uint32_t(stream.packets.size()), 0);
    });
    ASSERT_TRUE(spinUntil([&] { return phase.load() == 1 || thread.done(); }, 10000)) << why;
    ASSERT_EQ(phase.load(), 1) << why;
    RemoteMicEngine* mic = server->remoteMic();
    // Every frame sent has reached the engine, and the stream plays.
    ASSERT_TRUE(spinUntil([&] { return mic->lastFrame().count == 60 && mic->diagnostics().active; }, 3000));
    RemoteMicEngine::Diagnostics d = mic->diagnostics();
    ASSERT_GE(d.targetMs, 250) << "the late frame raised the target";
    const uint64_t resyncs = d.resyncs;

    platform::power::sim::systemDidWake();
    ASSERT_TRUE(spinUntil([&] { return mic->diagnostics().resyncs == resyncs + 1; }, 3000));
    d = mic->diagnostics();
    EXPECT_EQ(d.targetMs, 120);
    EXPECT_EQ(d.queuedMs, 0);
    const QString health = audioHealthLine(d, *mic, QTime::currentTime());
    EXPECT_TRUE(health.contains(QStringLiteral(" targetMs=120 "))) << health.toStdString();
    // The worker may have been amid a frame when the wake came (the echo
    // figures count it before the decoded count does): each frame is
    // counted once by both once it is through.
    EXPECT_TRUE(spinUntil(
        [&] {
            d = mic->diagnostics();
            return d.echo.frames == d.decoded;
        },
        3000))
        << d.echo.frames << " frames through the echo canceller, " << d.decoded << " decoded";
    // The wake dropped what was queued and not yet played; every frame sent
    // after it is played.
    const uint64_t decodedAtWake = d.decoded, droppedAtWake = d.dropped;

    phase = 2;
    const bool played = spinUntil([&] { return mic->diagnostics().decoded >= decodedAtWake + 40; }, 5000);
    phase = 3;
    ASSERT_TRUE(finish(thread, 10000)) << why;
    ASSERT_TRUE(played) << "decoded " << mic->diagnostics().decoded << " of " << decodedAtWake << " + 40";
    d = mic->diagnostics();
    EXPECT_TRUE(d.active) << "the stream plays on after the wake";
    EXPECT_EQ(d.dropped, droppedAtWake) << "frames sent after the wake were dropped";
    EXPECT_TRUE(spinUntil(
        [&] {
            d = mic->diagnostics();
            return d.echo.frames == d.decoded;
        },
        3000))
        << d.echo.frames << " frames through the echo canceller, " << d.decoded << " decoded";
}

}  // namespace
}  // namespace Tavro
