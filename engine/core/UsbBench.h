#pragma once
// The USB cable bench (--usb-bench): latency and throughput over the USB
// accessory link, without capture or encoders. Returns the exit status:
// 0 measured, 1 no host or no accessory pipe, 2 no client session.
//
// Threads: the engine's main thread, instead of serving.

namespace Tavro {

// seconds at least 1; frameKib 4..4096.
int usbBench(int seconds, int frameKib);

}  // namespace Tavro
