#pragma once
// Waiting on the event loop in the tray's widget and QML tests.
#include <QCoreApplication>
#include <QDeadlineTimer>

#include <functional>

namespace TrayTest {

// Runs the event loop until done() holds or timeoutMs passed.
inline bool spinUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

}  // namespace TrayTest
