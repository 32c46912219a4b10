#pragma once
// The private world every tray test runs in: a temporary HOME, settings
// folder (XDG_CONFIG_HOME), runtime folder (XDG_RUNTIME_DIR, 0700) and
// simulated world (TAVRO_SIM_DIR), set before the application object
// exists, with the application's names set as the tray's start-up sets
// them. TRAY_TEST_MAIN replaces QTEST_MAIN.

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

namespace TrayTest {

inline QTemporaryDir& root() {
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/tray-test-XXXXXX"));
    return dir;
}

inline QString home() {
    return root().path() + QStringLiteral("/home");
}

inline void prepareEnvironment() {
    const QString base = root().path();
    for (const char* sub : {"home", "config", "run", "sim"})
        QDir().mkpath(base + "/" + sub);
    QFile::setPermissions(base + "/run",
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("HOME", QFile::encodeName(base + "/home"));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(base + "/config"));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(base + "/run"));
    qputenv("TAVRO_SIM_DIR", QFile::encodeName(base + "/sim"));
    qputenv("QT_QPA_PLATFORM", "offscreen");
}

inline void nameApplication() {
    QCoreApplication::setApplicationName(QStringLiteral("Orvane Mirror"));
    QCoreApplication::setOrganizationName(QStringLiteral("Orvane"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("halvenworks.com"));
}

// Writes a file, making its folder.
inline void writeFile(const QString& path, const QByteArray& text, bool executable = false) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(text);
    file.close();
    if (executable) file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

inline QString readFile(const QString& path) {
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return QString::fromUtf8(file.readAll());
}

// An application bundle at bundle ("<name>.app"): Info.plist with the
// identifier (none when empty) and, when program is given, a copy of it as
// Contents/MacOS/<name>. Returns that executable's path.
inline QString makeBundle(const QString& bundle, const QString& id, const QString& program) {
    if (!id.isEmpty())
        writeFile(bundle + "/Contents/Info.plist",
                  "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>\n"
                  "<key>CFBundleIdentifier</key>\n<string>" +
                      id.toUtf8() + "</string>\n</dict></plist>\n");
    const QString exe = bundle + "/Contents/MacOS/" + QFileInfo(bundle).completeBaseName();
    QDir().mkpath(QFileInfo(exe).absolutePath());
    if (!program.isEmpty()) {
        QFile::copy(program, exe);
        QFile::setPermissions(exe, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    return exe;
}

}  // namespace TrayTest

#define TRAY_TEST_MAIN(TestClass)               \
    int main(int argc, char** argv) {           \
        TrayTest::prepareEnvironment();         \
        QApplication app(argc, argv);           \
        TrayTest::nameApplication();            \
        TestClass test;                         \
        return QTest::qExec(&test, argc, argv); \
    }
