#pragma once
// The tray log of an audit test, verbose and written into the test's private
// world, and the "audit" lines one step writes to it.

#include "tests/tray/TrayTestEnv.h"
#include "tray/shell/Diag.h"

#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace AuditTest {

inline QString logPath() {
    return TrayTest::root().path() + QStringLiteral("/audit-test.log");
}

// Once per process, before the first step.
inline void startLog() {
    static QByteArray arg;
    arg = "--log-file=" + QFile::encodeName(logPath());
    static char program[] = "audit-test";
    static char verbose[] = "--verbose";
    static std::vector<char*> argv;
    argv = {program, arg.data(), verbose, nullptr};
    Diag::start(3, argv.data());
}

// The lines with the tag "audit" that `step` writes, each as the level
// letter, a blank and the text ("W moved /Rectangle  x 1.0->2.0").
inline QStringList auditLines(const std::function<void()>& step) {
    const qint64 before = QFileInfo(logPath()).size();
    step();
    QFile file(logPath());
    if (!file.open(QIODevice::ReadOnly)) return {};
    file.seek(before);
    static const QRegularExpression line(QStringLiteral("^\\[[ 0-9.]+\\] ([TIWE]) audit {4}[ *] (.*)$"));
    QStringList lines;
    for (const QString& raw : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch m = line.match(raw);
        if (m.hasMatch()) lines.append(m.captured(1) + QLatin1Char(' ') + m.captured(2));
    }
    return lines;
}

}  // namespace AuditTest
