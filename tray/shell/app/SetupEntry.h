#pragma once
// Whether the setup wizard must run at start-up, and where it enters: the
// capabilities the running system requires against those recorded as
// completed and the permissions granted now, a permission revoked since the
// last run, and a pending microphone repair.
//
// Threads: main thread.

class Tray;
struct LaunchContext;

namespace SetupEntry {

enum class RunKind { Ordinary, Preview, Scripted };

struct Inputs {
    int required = 0;  // the capabilities the system requires
    bool capture = false;
    bool input = false;
    RunKind kind = RunKind::Ordinary;
    int previewPhase = 2;
};

// Reads and writes the settings and the tray model; writes its lines on
// standard output.
void decide(Tray& tray, const LaunchContext* launch, const Inputs& inputs);

}  // namespace SetupEntry
