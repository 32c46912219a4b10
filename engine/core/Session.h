#pragma once
// One client session: a thread that runs one protocol session for the whole
// life of one link, and the server's two lists of sessions.
//
// Threads: a Session is created, started, waited for and deleted on the
// engine's main thread; run() is the session thread. The registry is touched
// only on the main thread.

#include <QThread>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Tavro {

class RfbProtocol;

class Session : public QThread {
    Q_OBJECT
public:
    // protocol is not owned: the server deletes it once the thread ended.
    Session(RfbProtocol* protocol, QObject* parent);
    // Raises the protocol session's stop flag when the thread still runs,
    // then waits for it without a time limit.
    ~Session() override;

    // Waits for the thread without a time limit. The flag that run() sets
    // last carries the session thread's writes (the protocol session's
    // state) over to the waiting thread in a way the thread checkers see.
    void waitForEnd();
    // The thread, once started, waits for this before it runs the protocol
    // session: the server hands the link to the thread only after the thread
    // exists, so a thread that cannot be created leaves the link where it was.
    void openGate();

    RfbProtocol* protocol = nullptr;
    // Main thread only. The client's address as its link gives it, the host
    // the admission counts it under (empty over USB), and whether it came
    // over USB, which has places of its own.
    std::string address;
    std::string host;
    bool usb = false;
    // Admitted beyond the limit while the tablet's session waited for its
    // connection: it keeps a place only by reclaiming that session before
    // trialDeadlineMs (the server's steady ms).
    bool trial = false;
    int64_t trialDeadlineMs = 0;
    // The order in which the server accepted the connections: 1 for the
    // first, then one more for each.
    uint64_t serial = 0;
    // The server accepted a presence exchange of its client (a stream
    // presented, a heartbeat, a reclaimed session), at presenceAcceptedNs
    // (steady ns): it may hold the tablet's role.
    bool presenceAccepted = false;
    int64_t presenceAcceptedNs = 0;

protected:
    // Runs the protocol session (handshake, message loop), reports an
    // exception that escapes it, and always closes the link.
    void run() override;

private:
    std::atomic<bool> mRunEnded{false};  // set by run() as its last step
    std::mutex mGateMutex;               // guards mGateOpen
    std::condition_variable mGateOpened;
    bool mGateOpen = false;
};

// The server's sessions: every started session (arrival order) and those
// whose protocol session reported ready (readiness order). Every ready
// session is in all; none is twice in a list.
class SessionRegistry {
public:
    bool contains(const Session* session) const;
    bool isReady(const Session* session) const;
    // Appends to all; false when it is there already.
    bool add(Session* session);
    // Appends to ready; false when the session is not in all or already ready.
    bool markReady(Session* session);
    // Removes from both lists; returns whether it had been ready.
    bool remove(const Session* session);
    void clear();

    std::vector<Session*> all;
    std::vector<Session*> ready;
};

}  // namespace Tavro
