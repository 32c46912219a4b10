#pragma once
// The helper programs the engine starts and that share its simulated world
// (the capture service, its direct probe, the display helper, the
// default-input helper). The engine ends its process without exit handlers
// and without destructors, so the objects that would stop them never run:
// exitNow ends every helper noted here and reaps it first, and only then
// lets go of the world. A helper still running when the engine lets go
// would otherwise keep the world's fallback folder held, then end by a
// signal or a path of its own and leave the folder behind.
//
// Threads: any. Noting and forgetting take no lock and allocate nothing.

#include <sys/types.h>

namespace Tavro {

// Counts pid among the helpers to end at exit until it is forgotten. A
// table of KMaxChildPrograms; a pid beyond it is not noted (returns false).
constexpr int KMaxChildPrograms = 16;
bool noteChildProgram(pid_t pid);
// The helper ended and was reaped by its owner (or was never started).
void forgetChildProgram(pid_t pid);

// How long a helper gets to end after SIGTERM before SIGKILL, and how long a
// killed one gets to be reaped.
constexpr int KChildTermMs = 2000;
constexpr int KChildKillMs = 1000;

// Sends SIGTERM to every noted helper, reaps each as it ends, sends SIGKILL
// to those still running after KChildTermMs and reaps them within
// KChildKillMs more. Forgets them all. Returns how many were still running
// when it gave up (0 normally).
int endChildPrograms();

}  // namespace Tavro
