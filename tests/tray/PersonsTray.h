#pragma once
// The Tavro program as a person starts it on an X desktop: from an
// application bundle, with no arguments, its log in the home folder's
// "Library/Logs/Orvane Mirror" (found by the process id in its name), and the
// setup wizard's clickable rectangles read from its "setup-hit" lines. Ended
// by its pid when the object goes.
//
// Clicks on the wizard come the moment the pointer arrives, as a person
// makes them: the overlay's input shape holds the rectangles it reported, so
// the X server itself hands such a click to the wizard.
#include "TrayTestEnv.h"
#include "XDesk.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QList>
#include <QProcess>
#include <QRectF>
#include <QRegularExpression>

#include <csignal>
#include <functional>

namespace TrayTest {

// One "setup-hit rects=" line: where it ends in the log and its rectangles
// in window coordinates (the close button first, then the cards' buttons in
// the wizard's order).
struct RectsLine {
    qsizetype end = -1;
    QList<QRectF> rects;
};

inline RectsLine lastRects(const QString& log) {
    static const QRegularExpression line(QStringLiteral("setup-hit +rects=\\d+ passthrough=\\d([^\\n]*)\\n"));
    static const QRegularExpression rect(QStringLiteral("\\[(-?[\\d.]+),(-?[\\d.]+) ([\\d.]+)x([\\d.]+)\\]"));
    RectsLine found;
    QRegularExpressionMatch last;
    for (auto it = line.globalMatch(log); it.hasNext();)
        last = it.next();
    if (!last.hasMatch()) return found;
    found.end = last.capturedEnd();
    for (auto it = rect.globalMatch(last.captured(1)); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        found.rects << QRectF(m.captured(1).toDouble(), m.captured(2).toDouble(), m.captured(3).toDouble(),
                              m.captured(4).toDouble());
    }
    return found;
}

// The setup wizard's panel window on a screen of that size, once it rests at
// the screen's right edge (760 wide, the screen's height); an empty
// rectangle when none does within the wait.
inline QRect wizardPanel(const QSize& screen) {
    static const QRegularExpression geometry(
        QStringLiteral("(\\d+)x(\\d+)\\+-?\\d+\\+-?\\d+\\s+\\+(-?\\d+)\\+(-?\\d+)"));
    QRect found;
    XDesk::spinUntil([&] {
        QString tree;
        XDesk::tool({"xwininfo", "-root", "-tree"}, &tree);
        for (auto it = geometry.globalMatch(tree); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            const QRect r(m.captured(3).toInt(), m.captured(4).toInt(), m.captured(1).toInt(),
                          m.captured(2).toInt());
            if (r.width() == 760 && r.height() == screen.height() && r.right() == screen.width() - 1) {
                found = r;
                return true;
            }
        }
        return false;
    });
    return found;
}

// Where the wizard's close button rests, in window coordinates, once the
// panel has slid in: its first rectangle then.
inline const QRectF KWizardClose(701, 60, 30, 30);

// The folder where the tray keeps its logs when started with no options.
inline QString personsLogFolder() {
    return qEnvironmentVariable("HOME") + QStringLiteral("/Library/Logs/Orvane Mirror");
}

class PersonsTray {
public:
    // Starts the Tavro of the bundle ("<...>.app") on the X display, with
    // the arguments a person may give (a setting for this run).
    explicit PersonsTray(const QString& bundle, const QStringList& arguments = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        mProcess.setProcessEnvironment(env);
        mProcess.setStandardOutputFile(QProcess::nullDevice());
        mProcess.setStandardErrorFile(QProcess::nullDevice());
        mProcess.start(bundle + QStringLiteral("/Contents/MacOS/Tavro"), arguments);
        mProcess.waitForStarted();
        mPid = mProcess.processId();
    }
    ~PersonsTray() {
        if (mProcess.state() == QProcess::NotRunning) return;
        ::kill(pid_t(mProcess.processId()), SIGKILL);
        mProcess.waitForFinished(5000);
    }
    PersonsTray(const PersonsTray&) = delete;
    PersonsTray& operator=(const PersonsTray&) = delete;

    // Its process id, also once it has ended.
    qint64 pid() const { return mPid; }
    bool running() const { return mProcess.state() == QProcess::Running; }

    // Its log, "tray-<time>-<pid>.log".
    QString log() const {
        if (mLogPath.isEmpty()) {
            const QStringList found =
                QDir(personsLogFolder()).entryList({QStringLiteral("tray-*-%1.log").arg(pid())}, QDir::Files);
            if (found.isEmpty()) return QString();
            mLogPath = personsLogFolder() + QLatin1Char('/') + found.first();
        }
        return readFile(mLogPath);
    }
    std::string trail() const { return log().right(3000).toStdString(); }

    // Waits for a line matching pattern in the log past from.
    bool waitFor(const QString& pattern, qsizetype from = 0, int limitMs = XDesk::KWaitMs) const {
        const QRegularExpression re(pattern);
        return XDesk::spinUntil([&] { return re.match(log().mid(from)).hasMatch(); }, limitMs);
    }

    // The wizard's rectangles reported after the log position from, once
    // they have held still for stillMs and want accepts them; empty at the
    // deadline.
    QList<QRectF> settledRects(qsizetype from, const std::function<bool(const QList<QRectF>&)>& want,
                               int stillMs = 400, int limitMs = XDesk::KWaitMs) const {
        RectsLine seen;
        QElapsedTimer still;
        still.start();
        QList<QRectF> result;
        XDesk::spinUntil(
            [&] {
                const RectsLine now = lastRects(log());
                if (now.end != seen.end) {
                    seen = now;
                    still.restart();
                    return false;
                }
                if (seen.end <= from || still.elapsed() < stillMs || !want(seen.rects)) return false;
                result = seen.rects;
                return true;
            },
            limitMs);
        return result;
    }

    // The wizard's buttons once the panel rests (its close button in place)
    // and they have held still: count rectangles, the close button first;
    // empty at the deadline (limitMs). Only rectangles reported after from
    // count.
    QList<QRectF> restingButtons(qsizetype from, int count, int limitMs = XDesk::KWaitMs) const {
        return settledRects(
            from, [count](const QList<QRectF>& r) { return r.size() == count && r[0] == KWizardClose; }, 400,
            limitMs);
    }

    // Clicks at a point of the screen the moment the pointer arrives there
    // from the screen's corner; *clickedAt: where the log stood right before
    // the click; clock (when given) starts right before it.
    bool clickOverlay(const QPoint& at, qsizetype* clickedAt, QString* why,
                      QElapsedTimer* clock = nullptr) const {
        if (XDesk::tool({"xdotool", "mousemove", "--sync", "2", "2"}) != 0)
            return note(why, "mousemove failed");
        *clickedAt = log().size();
        if (clock) clock->start();
        return XDesk::clickOnArrival(at) || note(why, "click failed");
    }

    // Waits for it to end by itself; its exit code, or -1.
    int waitExit(int limitMs = 15000) {
        if (mProcess.state() != QProcess::NotRunning && !mProcess.waitForFinished(limitMs)) return -1;
        return mProcess.exitStatus() == QProcess::NormalExit ? mProcess.exitCode() : -1;
    }

    // Quits as the system asks a program to (SIGTERM); its exit code, or -1.
    int quit(int limitMs = 15000) {
        ::kill(pid_t(mProcess.processId()), SIGTERM);
        if (!mProcess.waitForFinished(limitMs)) return -1;
        return mProcess.exitStatus() == QProcess::NormalExit ? mProcess.exitCode() : -1;
    }

private:
    static bool note(QString* why, const char* text) {
        *why = QLatin1String(text);
        return false;
    }

    QProcess mProcess;
    qint64 mPid = 0;
    mutable QString mLogPath;
};

}  // namespace TrayTest
