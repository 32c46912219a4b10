#pragma once
// Qt event helpers for the engine core's tests: one application object per
// test program, and waits that serve the main thread's events until a
// condition holds.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <atomic>
#include <functional>
#include <thread>

namespace Tavro::testing {

inline void ensureApplication() {
    static int argc = 1;
    static char name[] = "tavro-core-test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

// Serves events until done() is true or timeoutMs passes; returns done().
inline bool spinUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
    QTimer tick;  // wakes the wait while other threads work
    tick.start(5);
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents, 20);
    }
    return true;
}

// Runs client work on its own thread while the test serves the server's
// events on the main thread.
class ClientThread {
public:
    explicit ClientThread(std::function<bool()> work)
        : mThread([this, work = std::move(work)] {
              mOk = work();
              mDone = true;
          }) {}
    ~ClientThread() { join(); }
    bool done() const { return mDone.load(); }
    bool ok() const { return mOk.load(); }
    void join() {
        if (mThread.joinable()) mThread.join();
    }

private:
    std::atomic<bool> mDone{false};
    std::atomic<bool> mOk{false};
    std::thread mThread;
};

}  // namespace Tavro::testing
