#pragma once
// Starts the tray log into a file of the test's private world, so tests can
// wait for the log lines a behaviour writes.

#include "tray/shell/Diag.h"

#include <QFile>
#include <QString>

#include <vector>

namespace TrayTest {

// verbose: trace lines are written too, as with --verbose.
inline QString startLog(const QString& folder, bool verbose = false) {
    const QString path = folder + QStringLiteral("/tray-test.log");
    static QByteArray arg;
    arg = "--log-file=" + QFile::encodeName(path);
    static char program[] = "tray-test";
    static char verboseArg[] = "--verbose";
    static std::vector<char*> argv;
    argv = {program, arg.data()};
    if (verbose) argv.push_back(verboseArg);
    argv.push_back(nullptr);
    Diag::start(int(argv.size()) - 1, argv.data());
    return path;
}

inline QString logText(const QString& path) {
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return QString::fromUtf8(file.readAll());
}

}  // namespace TrayTest
