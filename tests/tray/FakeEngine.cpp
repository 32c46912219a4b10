// A stand-in engine for the engine host's tests. It connects to the tray
// channel given by --ipc and follows one line of a script per run: the
// script file is $FAKE_ENGINE_DIR/script, the run number is kept in
// $FAKE_ENGINE_DIR/runs, and every command the tray sends is appended to
// $FAKE_ENGINE_DIR/received as "<run> <line>". The run's arguments go to
// $FAKE_ENGINE_DIR/args-<run>.
//
// Actions, separated by ";":
//   connect          connect to the channel
//   send TEXT        a status line on the channel
//   out TEXT         TEXT on stdout, no line feed added ("\n" is a line feed)
//   wait MS          run the event loop for MS
//   exit CODE        exit with CODE
//   crash            abort
//   stop-exits       from now on, "STOP" exits 0 (the default ignores it)
//   serve            run until the channel closes or STOP (when it exits)
//   await TEXT       run the event loop until the tray has sent the line TEXT
//   sendlong N       a "CLIENT_DEBUG_BEAM " line of N more bytes ("A"s)
//   sendfile NAME    the bytes of $FAKE_ENGINE_DIR/NAME on the channel, as they are
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <signal.h>
#include <unistd.h>

namespace {

QString gDir;
int gRun = 0;
bool gStopExits = false;
QList<QByteArray> gReceived;  // lines the tray sent in this run

void appendFile(const QString& name, const QByteArray& bytes) {
    QFile file(gDir + "/" + name);
    file.open(QIODevice::Append);
    file.write(bytes);
}

void runLoop(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, int(ms - clock.elapsed()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    gDir = qEnvironmentVariable("FAKE_ENGINE_DIR");
    QString ipc;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i + 1 < args.size(); ++i)
        if (args[i] == "--ipc") ipc = args[i + 1];

    QFile runs(gDir + "/runs");
    runs.open(QIODevice::ReadWrite);
    gRun = runs.readAll().trimmed().toInt();
    runs.resize(0);
    runs.write(QByteArray::number(gRun + 1));
    runs.close();
    appendFile(QStringLiteral("args-%1").arg(gRun), args.mid(1).join('\n').toUtf8());

    QFile scriptFile(gDir + "/script");
    scriptFile.open(QIODevice::ReadOnly);
    const QList<QByteArray> lines = scriptFile.readAll().split('\n');
    const QByteArray script = gRun < lines.size() ? lines[gRun] : lines.value(lines.size() - 1);

    QLocalSocket socket;
    QObject::connect(&socket, &QLocalSocket::readyRead, [&socket] {
        while (socket.canReadLine()) {
            const QByteArray line = socket.readLine().trimmed();
            appendFile("received", QByteArray::number(gRun) + " " + line + "\n");
            gReceived.append(line);
            if (line == "STOP" && gStopExits) std::exit(0);
        }
    });

    for (QByteArray action : script.split(';')) {
        action = action.trimmed();
        const qsizetype space = action.indexOf(' ');
        const QByteArray verb = space < 0 ? action : action.left(space);
        const QByteArray rest = space < 0 ? QByteArray() : action.mid(space + 1);
        if (verb == "connect") {
            socket.connectToServer(ipc);
            if (!socket.waitForConnected(2000)) return 3;
        } else if (verb == "send") {
            socket.write(rest + "\n");
            socket.flush();
        } else if (verb == "out") {
            QByteArray text = rest;
            text.replace("\\n", "\n");
            std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
            std::fflush(stdout);
        } else if (verb == "await") {
            while (!gReceived.contains(rest))
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        } else if (verb == "sendlong") {
            socket.write("CLIENT_DEBUG_BEAM " + QByteArray(rest.toLongLong(), 'A') + "\n");
            while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(2000)) {
            }
        } else if (verb == "sendfile") {
            QFile bytes(gDir + "/" + QString::fromUtf8(rest));
            if (!bytes.open(QIODevice::ReadOnly)) return 4;
            socket.write(bytes.readAll());
            while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(2000)) {
            }
        } else if (verb == "wait") {
            runLoop(rest.toInt());
        } else if (verb == "exit") {
            std::exit(rest.toInt());
        } else if (verb == "crash") {
            ::signal(SIGABRT, SIG_DFL);
            std::abort();
        } else if (verb == "stop-exits") {
            gStopExits = true;
        } else if (verb == "serve") {
            QObject::connect(&socket, &QLocalSocket::disconnected, [] { std::exit(0); });
            return app.exec();
        }
    }
    return 0;
}
