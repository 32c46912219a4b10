#pragma once
// One tray per user. The guard claims a per-user local socket at start-up; a
// second tray that finds it taken tells the running one to show itself and
// exits. The socket carries the instance control protocol: one UTF-8 line
// per message, "SHOW", "QUIT" (answered "QUITTING") or "DISPLAY <action>"
// (answered "OK").
//
// The socket lies in the per-user runtime folder, open to this user only,
// and both ends check that the other runs as the same user: a line from
// another user is ignored, and a listener of another user is not spoken to.
// A line may be KMaxLineBytes long with its line feed; a connection that
// sends a longer one is closed, so a peer cannot make the tray hold more.
//
// Threads: the serving side on the main thread from the event loop; the
// requesting side in a short-lived process before any event loop, with
// blocking waits.

#include <QObject>
#include <QString>

#include <sys/types.h>

class QLocalServer;
class QLocalSocket;

class InstanceGuard : public QObject {
    Q_OBJECT
public:
    enum Quit { Stopped = 0, NoTray = 1, NoAnswer = 2, Refused = 3 };
    // The longest line served, its line feed included.
    static constexpr qint64 KMaxLineBytes = 4096;

    explicit InstanceGuard(QObject* parent = nullptr);
    ~InstanceGuard() override;

    // "OrvaneLinkTray<uid>" in the runtime folder; empty when the folder is
    // not safe to use.
    static QString socketName();
    // True when this process now serves the socket or could not claim it;
    // false when another tray answered and was told to show itself.
    bool acquire();
    bool serving() const { return server != nullptr; }

    static Quit requestQuit(int limitMs);
    // The same request to the tray listening on the socket at name (a
    // path), which must be the process pid (any process of this user when
    // pid is 0): how another Orvane Mirror of this user, whose runtime
    // folder differs, is asked to quit.
    static Quit requestQuitAt(const QString& name, pid_t pid, int limitMs);
    static bool requestDisplayAction(const QString& action, int limitMs);
    static const char* quitResultName(int result);

signals:
    void showRequested();
    void quitRequested();
    void displayActionRequested(const QString& action);

private:
    void handleConnection();
    void readLines(QLocalSocket* socket);
    void handleLine(QLocalSocket* socket, const QString& line);

    QLocalServer* server = nullptr;
};
