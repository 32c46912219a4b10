#pragma once
// The environment of a tray benchmark's child process: its own HOME,
// settings folder, runtime folder (0700) and simulated world under root,
// the Qt platform named, and Mesa's software rasteriser when llvmpipe is set.

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QString>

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
