#pragma once
// The engine's answers to the system's sleep and wake: the will-sleep
// handler given to MacSleepWatch::start (ends streaming sessions before
// letting the computer sleep) and the wake handler given to
// MacSleepWatch::watch (restarts a running microphone stream's playout).
//
// Threads: the engine's main thread (the handlers, the sleep check timer).

#include "engine/mac/MacSleepWatch.h"

#include <memory>

namespace Tavro {

class RemoteMicEngine;
class Server;

// Period of the check for the sessions to be gone, and the longest wait
// before sleep is allowed anyway, in milliseconds.
constexpr int KSleepCheckMs = 50;
constexpr int KSleepWaitMs = 1500;

// While a session streams (a live presence record streaming or arming):
// "[host] the Mac is going to sleep during a session; ending it", every
// session is ended, and allow runs at the first check that finds no ready
// session, or at the first check KSleepWaitMs or more after will-sleep (on
// the monotonic clock, however late the checks come). Otherwise allow runs
// at once.
void handleWillSleep(Server* server, const MacSleepWatch::AllowFunction& allow);
MacSleepWatch::SleepHandler makeSleepHandler(Server* server);

// For will-sleep and did-wake: when the engine still exists and a session
// owns the microphone stream, its playout is resynchronised; the playout
// worker is woken either way.
MacSleepWatch::ChangeHandler makeWakeHandler(std::weak_ptr<RemoteMicEngine> mic);

}  // namespace Tavro
