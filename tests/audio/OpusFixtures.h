#pragma once
// Real Opus streams for the microphone tests: sox makes the signal, opusenc
// encodes it in 10 ms frames, libogg reads the packets back out of the Ogg
// stream, and opusdec --float decodes the same file as the reference.
#include "engine/protocol/ExtensionAudio.h"
#include "tests/audio/AudioFixtures.h"

#include <cstdint>
#include <cstdio>
#include <ogg/ogg.h>
#include <string>
#include <vector>

namespace Tavro::AudioTest {

struct OpusStream {
    std::vector<std::vector<uint8_t>> packets;  // audio packets in order
    uint16_t preSkip = 0;                       // from the OpusHead header
    std::vector<float> reference;               // opusdec --float, pre-skip removed
};

// The header of the tablet's frame number sequence of a stream: 480 samples
// a frame, payloadBytes bytes of Opus.
inline Audio::FrameHeader frameHeader(uint32_t generation, uint32_t sequence, size_t payloadBytes) {
    Audio::FrameHeader h;
    h.generation = generation;
    h.sequence = sequence;
    h.mediaTimestamp = uint64_t(sequence) * 480;
    h.payloadBytes = uint16_t(payloadBytes);
    return h;
}

// The packets of an Ogg Opus file, without its two header packets.
inline bool readOggPackets(const std::string& path, OpusStream& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    ogg_stream_state stream;
    bool haveStream = false;
    int headerPackets = 0;
    for (;;) {
        char* buffer = ogg_sync_buffer(&sync, 4096);
        const size_t n = std::fread(buffer, 1, 4096, f);
        ogg_sync_wrote(&sync, long(n));
        ogg_page page;
        while (ogg_sync_pageout(&sync, &page) == 1) {
            if (!haveStream) {
                ogg_stream_init(&stream, ogg_page_serialno(&page));
                haveStream = true;
            }
            ogg_stream_pagein(&stream, &page);
            ogg_packet packet;
            while (ogg_stream_packetout(&stream, &packet) == 1) {
                if (headerPackets < 2) {
                    if (headerPackets == 0 && packet.bytes >= 12)
                        out.preSkip = uint16_t(packet.packet[10] | packet.packet[11] << 8);
                    ++headerPackets;
                    continue;
                }
                out.packets.emplace_back(packet.packet, packet.packet + packet.bytes);
            }
        }
        if (n == 0) break;
    }
    if (haveStream) ogg_stream_clear(&stream);
    ogg_sync_clear(&sync);
    std::fclose(f);
    return headerPackets == 2 && !out.packets.empty();
}

// Encodes wav (48 kHz mono) with opusenc's extra arguments and decodes the
// result with opusdec --float. Empty packets on failure.
inline OpusStream encodeOpus(const TempDir& dir, const std::string& wav, const std::string& name,
                             const std::string& encoderArguments) {
    OpusStream s;
    const std::string opus = dir.file(name + ".opus"), raw = dir.file(name + ".f32");
    if (run("opusenc --quiet --framesize 10 " + encoderArguments + " '" + wav + "' '" + opus + "'") != 0)
        return s;
    if (run("opusdec --quiet --float --rate 48000 '" + opus + "' '" + raw + "'") != 0) return s;
    if (!readOggPackets(opus, s)) return OpusStream{};
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    s.reference.resize(bytes.size() / sizeof(float));
    std::memcpy(s.reference.data(), bytes.data(), s.reference.size() * sizeof(float));
    return s;
}

// A -6 dBFS 1 kHz sine of the given length, made by sox.
inline std::string soxSine(const TempDir& dir, double seconds) {
    const std::string path = dir.file("sine.wav");
    run("sox -n -r 48000 -c 1 -b 16 '" + path + "' synth " + std::to_string(seconds) + " sine 1000 vol 0.5");
    return path;
}

// A speech-like signal made by sox: a voiced tone gliding from 200 to 600 Hz
// with its second harmonic, amplitude-modulated at a syllable rate of 4 Hz,
// peaking near -6 dBFS.
inline std::string soxSpeechLike(const TempDir& dir, double seconds) {
    const std::string path = dir.file("speech.wav");
    const std::string length = std::to_string(seconds);
    run("sox -n -r 48000 -c 1 -b 16 '" + path + "' synth " + length + " sine 200-600 synth " + length +
        " sine mix 400-1200 tremolo 4 60 vol 0.45");
    return path;
}

}  // namespace Tavro::AudioTest
