// A second tray for the single-instance tests: "acquire" claims the lock
// and reports "serving" or "handed over"; while serving it prints each
// request it gets ("show", "quit", "display <action>") and exits after a
// quit, or after --linger-ms once the quit has been answered.
#include "tray/shell/InstanceGuard.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int lingerMs = 0;
    const QStringList args = app.arguments();
    for (const QString& a : args)
        if (a.startsWith("--linger-ms=")) lingerMs = a.mid(12).toInt();
    InstanceGuard guard;
    if (!guard.acquire()) {
        std::printf("handed over\n");
        return 0;
    }
    std::printf("serving %s\n", qPrintable(InstanceGuard::socketName()));
    std::fflush(stdout);
    QObject::connect(&guard, &InstanceGuard::showRequested, [] {
        std::printf("show\n");
        std::fflush(stdout);
    });
    QObject::connect(&guard, &InstanceGuard::displayActionRequested, [](const QString& action) {
        std::printf("display %s\n", qPrintable(action));
        std::fflush(stdout);
    });
    QObject::connect(&guard, &InstanceGuard::quitRequested, [lingerMs] {
        std::printf("quit\n");
        std::fflush(stdout);
        QTimer::singleShot(lingerMs, [] { QCoreApplication::quit(); });
    });
    return app.exec();
}
