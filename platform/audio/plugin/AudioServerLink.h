#pragma once
// How a recording program reaches a device that the audio server hosts: the
// Linux stand-in of the audio server's client interface, as the ALSA PCM
// "orvane" uses it. On the Mac, applications never load the microphone
// plug-in: the audio server hosts it and hands its input to them. Here the
// audio server stand-in (platform/tools, "coreaudiod") serves the service
// KAudioServerService, a SOCK_SEQPACKET unix socket in the world's services
// folder (platform/ipc):
//
//   client -> server  RecordRequest: start input from the device with that
//                     UID; an empty UID only asks whether the server answers
//   server -> client  RecordReply: status 0, or an error and its text
//   server -> client  then, for a device, one message per IO cycle: up to
//                     512 Float32 samples (48 kHz mono), until either side
//                     closes
//
// The server runs the client's IO cycles on the host clock, as it does for
// every client of the plug-in; a cycle the client has no room for is
// dropped, and a client that takes nothing for KIdleClientMs is hung up on.
// Closing the connection stops the client's IO.
//
// Every wait here is bounded: the connect (a listener whose backlog is full
// makes it wait), the request and the answer share one time-out, and each
// failure's text names the socket.
//
// Threads: any; nothing here keeps state.

#include <cstdint>
#include <string>

namespace platform::audio::plugin {

inline constexpr const char* KAudioServerService = "com.apple.audio.audiohald";
inline constexpr uint32_t KRecordMagic = 0x4F52524Bu;  // "ORRK"
inline constexpr uint32_t KRecordVersion = 1;
// A client whose cycles have found no room for this long is hung up on.
inline constexpr int KIdleClientMs = 2000;

struct RecordRequest {
    uint32_t magic = KRecordMagic;
    uint32_t version = KRecordVersion;
    char uid[120] = {};  // NUL-terminated device UID; empty: only an answer
};

struct RecordReply {
    uint32_t magic = KRecordMagic;
    int32_t status = 0;   // 0, or an errno value
    char text[120] = {};  // NUL-terminated reason when status is not 0
};

// Connects to the audio server listening at socketPath (which must run as
// our uid or as root), asks for input from the device uid and waits for the
// answer, all within timeoutMs. Returns the connection, from which the
// cycles then arrive, or -1 with *error set.
int startRecording(const std::string& socketPath, const std::string& uid, int timeoutMs, std::string* error);

// Whether an audio server answers at socketPath within timeoutMs (connects,
// asks with an empty UID, reads the answer and hangs up); false with *error
// set otherwise.
bool audioServerAnswers(const std::string& socketPath, int timeoutMs, std::string* error);

}  // namespace platform::audio::plugin
