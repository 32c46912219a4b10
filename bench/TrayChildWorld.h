#pragma once
// The environment of a tray benchmark's child process: its own HOME,
// settings folder, runtime folder (0700) and simulated world under root,
// the Qt platform named, and Mesa's software rasteriser when llvmpipe is set;
// the run of that child, and the child's waits on its own event loop.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>

inline QProcessEnvironment trayChildEnvironment(const QString& root, const QString& platform, bool llvmpipe) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* sub : {"home", "config", "run", "sim"})
        QDir().mkpath(root + "/" + sub);
    QFile::setPermissions(root + "/run",
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env.insert(QStringLiteral("HOME"), root + "/home");
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), root + "/config");
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + "/run");
    env.insert(QStringLiteral("TAVRO_SIM_DIR"), root + "/sim");
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    if (llvmpipe) env.insert(QStringLiteral("LIBGL_ALWAYS_SOFTWARE"), QStringLiteral("1"));
    return env;
}

// Runs this benchmark again as a child with the arguments, its output on
// ours; its exit code, or 1 when it is killed after timeoutMs.
inline int runTrayChild(const QString& self, const QProcessEnvironment& env, const QStringList& arguments,
                        int timeoutMs) {
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(self, arguments);
    if (!child.waitForFinished(timeoutMs)) {
        child.kill();
        child.waitForFinished();
        return 1;
    }
    return child.exitCode();
}

// Runs the event loop until done() holds; false after timeoutMs.
inline bool spinUntilWithin(const std::function<bool()>& done, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}
