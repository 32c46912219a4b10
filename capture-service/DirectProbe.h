#pragma once
// The capture service's one-shot self-test of screen capture, run with the
// single argument "--probe-direct": a tiny (2 x 2, 10 frames a second,
// no cursor) ScreenCaptureKit stream on the main display (else the first
// shareable one), started, given 1.5 s for a first frame, stopped; one line
// says what happened.
//
// Output: "direct probe: stream ran on display <id>, frame delivered" (or
// ", no frame yet") on standard output and status 0 whenever the stream
// started; otherwise one of "direct probe: no shareable content", "... no
// shareable display", "... could not make a stream", "... stream did not
// start" (the last two kinds with " - " and the system's error text when it
// gave one) on standard error and status 2. Every wait is bounded (10 s,
// 10 s, 1.5 s, 2 s); nothing is retried.
//
// Threads: the calling thread, blocked on the system's completions, which
// run on the system's queues; samples run on the probe's own queue.

namespace Tavro::Service {

constexpr int KProbeStarted = 0;
constexpr int KProbeFailed = 2;

int runDirectProbe();

}  // namespace Tavro::Service
