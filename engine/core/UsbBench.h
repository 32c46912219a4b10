#pragma once
// The USB cable bench (--usb-bench): waits for the tablet over the accessory
// link and measures the cable itself, round-trip latency and bulk
// throughput, with no capture or encoder in the way. Speaks the session
// framing directly on the accessory pipe; writes its report on standard
// output.
//
// Threads: the calling thread (the engine's main thread, instead of
// serving); the pipe's reader runs on the USB event thread and the pipe-ready
// callback on the private host's thread.

#include <memory>

namespace Tavro {

class UsbApi;

// How long the bench waits for each event, ms.
struct UsbBenchTiming {
    int pipeWaitMs = 20000;     // for the accessory pipe
    int sessionWaitMs = 60000;  // for the client's Hello
    int pongWaitMs = 2000;      // for the Pong of one latency round
    int stallWaitMs = 5000;     // for the next Pong while measuring throughput
};

// Exit status: 0 measured, 1 no accessory pipe (or no host), 2 no client
// session. seconds at least 1 (the throughput phase); frameKib 4..4096 (the
// bulk frame size in KiB). An empty api means the system's libusb layer.
int usbBench(int seconds, int frameKib);
int usbBench(int seconds, int frameKib, std::shared_ptr<UsbApi> api, const UsbBenchTiming& timing);

}  // namespace Tavro
