#pragma once
// How the tray was launched (the launch-mode options), the three lid
// operations that do nothing on this system, and where a quit came from,
// with a relauncher that starts the application again after this process
// has exited.
//
// Threads: main thread. The relauncher is a separate process.

#include <QList>
#include <QString>
#include <QtGlobal>

#include <string>

struct LaunchContext {
    explicit LaunchContext(const QList<QString>& arguments);
    static QString usage();
    // "mode=<login|user> reset=<0|1> preview=<phase|off>".
    QString describe() const;

    qint32 mode = 0;  // 0 user, 1 login
    bool reset = false;
    bool userInteracted = false;
    QString loginItem;
    bool preview = false;
    qint32 previewPhase = 2;
};

namespace LidKeep {
inline void hold() {}
inline void release() {}
inline void recover() {}
}  // namespace LidKeep

namespace QuitReopen {

struct Sender {
    std::string bundle;
    std::string path;
    std::string reason;
    qint32 pid = 0;
};

enum Origin { Own = 0, SessionEnd = 1, AppleEvent = 2 };

Sender senderOf(int pid);
// The origin of the quit being handled; fills sender (when given) from a
// quit Apple event.
int currentOrigin(Sender* sender);
// Starts, once per process, a relauncher that waits for this process to end
// and opens the application bundle again unless it already runs.
void reopenAfterExit();

// The relauncher's script, run by /bin/sh with its name, the tray's pid,
// the bundle path and the bundle's executable as positional parameters.
extern const char* const KReopenScript;

}  // namespace QuitReopen
