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

// The login agent a bundle carries for the login-item service, as the
// build lays it out: it starts the bundle's program with --login.
inline void writeLoginAgent(const QString& bundle,
                            const QString& id = QStringLiteral("com.halvenworks.Tavro")) {
    writeFile(bundle + "/Contents/Library/LaunchAgents/" + id + ".LoginAgent.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
              "\t<key>Label</key>\n\t<string>" +
                  id.toUtf8() + ".LoginAgent</string>\n" +
                  "\t<key>BundleProgram</key>\n\t<string>Contents/MacOS/Tavro</string>\n"
                  "\t<key>ProgramArguments</key>\n\t<array>\n\t\t<string>Tavro</string>\n"
                  "\t\t<string>--login</string>\n\t</array>\n</dict>\n</plist>\n");
}

// Where the login-item service puts the agent's autostart entry.
inline QString autostartEntry(const QString& label = QStringLiteral("com.halvenworks.Tavro.LoginAgent")) {
    return qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/autostart/") + label +
           QStringLiteral(".desktop");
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
