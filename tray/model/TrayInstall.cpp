// The microphone installation monitor: one attempt at a time runs the
// package's privileged installer and follows it through the install status
// file and the package inspection until the virtual microphone is usable,
// the person cancelled the administrator prompt, or the attempt failed.
// Every attempt writes an install log with diagnostic reports before, after
// and at failure.
//
// Threads: the model, its timers and the installer process live on the main
// thread. Each probe (inspection plus status-file read) and each report runs
// on a detached thread of its own that works only on copies of its inputs and
// posts one queued call back; that call is dropped when the model is gone or
// a newer attempt (token) or log (path) has taken over.
#include "tray/mic-install/MacAudioSupport.h"
#include "tray/model/Tray.h"
#include "tray/shell/Diag.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>
#include <QUuid>

#include <atomic>
#include <thread>
#include <utility>

namespace {

namespace Mic = Tavro::MacAudioSupport;

constexpr const char* KTag = "audio-install";

// How much installer output the install log and the tray log keep (the end).
constexpr qsizetype KLogOutputChars = 20000;
constexpr qsizetype KTrayLogOutputChars = 2000;
// A probe slower than this is worth a line in the install log.
constexpr qint64 KSlowProbeLogMs = 1000;
// osascript's "user canceled" error number, as it prints it.
constexpr char KCanceledMarker[] = "(-128)";

// Probe and report threads still running, of every model.
std::atomic<int> gWorkers{0};

QString bit(bool value) {
    return value ? QStringLiteral("1") : QStringLiteral("0");
}

QString lastChars(const QString& text, qsizetype count) {
    return text.size() > count ? text.right(count) : text;
}

// The event word's stage; 0 for a word that sets none. "package-complete"
// also depends on whether the device is listed.
int stageForEvent(const QString& event, bool devicePresent) {
    struct Word {
        const char* word;
        int stage;
    };
    static constexpr Word KWords[] = {
        {"authorized", Tray::RemoteMicInstallInstalling},
        {"configuring-files", Tray::RemoteMicInstallConfiguring},
        {"stopping-service", Tray::RemoteMicInstallStoppingService},
        {"clearing-session", Tray::RemoteMicInstallClearingSession},
        {"registering-service", Tray::RemoteMicInstallRegisteringService},
        {"starting-service", Tray::RemoteMicInstallStartingService},
        {"reloading-audio", Tray::RemoteMicInstallReloadingAudio},
        {"waiting-for-device", Tray::RemoteMicInstallWaitingForDevice},
    };
    for (const Word& w : KWords)
        if (event == QLatin1String(w.word)) return w.stage;
    if (event == QLatin1String("package-complete"))
        return devicePresent ? Tray::RemoteMicInstallVerifying : Tray::RemoteMicInstallWaitingForDevice;
    return 0;
}

// Runs work on a detached thread, counted in gWorkers while it runs.
template <typename Work>
void runDetached(Work&& work) {
    ++gWorkers;
    std::thread([work = std::forward<Work>(work)]() mutable {
        work();
        --gWorkers;
    }).detach();
}

}  // namespace

bool Tray::remoteMicInstallerWaiting() const {
    for (const QPointer<QProcess>& abandoned : mAbandonedInstallers)
        if (abandoned && abandoned->state() != QProcess::NotRunning) return true;
    return false;
}

int Tray::installWorkersRunning() {
    return gWorkers.load();
}

void Tray::setInstallLimits(int settleLimitMs, int watchdogMs) {
    mInstallSettleLimitMs = settleLimitMs;
    mInstallWatchdogMs = watchdogMs;
}

// ---------------------------------------------------------------------------
// Starting an attempt

void Tray::installRemoteMic() {
    record(QStringLiteral("installRemoteMic()"));
    if (mMicInstalling) return;
    // An installer abandoned by the watchdog may still be running as root:
    // its late "package-complete" would land in a new attempt's status file,
    // so no new attempt starts until it has exited.
    for (const QPointer<QProcess>& abandoned : std::as_const(mAbandonedInstallers)) {
        if (abandoned && abandoned->state() != QProcess::NotRunning) {
            Diag::info(KTag) << "an abandoned installer (pid " << abandoned->processId()
                             << ") is still running; a new attempt waits until it exits";
            return;
        }
    }
    mInstallToken = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QProcess* process = Mic::createInstallerProcess(this, mInstallToken);
    if (!process) {
        refreshRemoteMicSupport();
        failRemoteMicInstallation(
            QStringLiteral("This copy of Orvane Mirror does not include Orvane Microphone support."), false);
        return;
    }

    mMicInstalling = true;
    mNextEventIndex = 0;
    mInstallerExitMs = 0;
    mMicInstallCanRetry = false;
    mInstallerExited = false;
    mInstallFailure.clear();
    mInstallTimer.start();
    mLastProgressMs = 0;
    mProbeInFlight = false;
    mProbeWaitLogged = false;
    mLastProbe = Mic::Snapshot();

    if (mInstallLog.begin(QStringLiteral("install (macOS)"))) {
        mInstallLog.line(QStringLiteral("token=%1 package=%2").arg(mInstallToken, Mic::packagePath()));
        reportRemoteMicInstall(QStringLiteral("before install"), false, QString());
    }
    setRemoteMicInstallStage(RemoteMicInstallAuthorizing);
    mInstallerProcess = process;
    mInstallPollTimer->start();

    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart) return;
        installerFailed(process,
                        QStringLiteral("Orvane Microphone could not start the macOS authorization prompt."));
    });
    connect(process, &QProcess::finished, this, [this, process](int exitCode, QProcess::ExitStatus status) {
        installerFinished(process, exitCode, status == QProcess::CrashExit);
    });
    process->start(QIODevice::ReadWrite);
}

// ---------------------------------------------------------------------------
// Stages

void Tray::setRemoteMicInstallStage(RemoteMicInstallStage stage) {
    if (stage == mMicInstallStage) return;
    mMicInstallStage = stage;
    const qint64 elapsed = mInstallTimer.isValid() ? mInstallTimer.elapsed() : 0;
    const QString status = remoteMicInstallStatus();
    if (mInstallLog.isOpen()) {
        mInstallLog.line(QStringLiteral("stage %1: %2").arg(QString::number(int(stage)), status));
        if (stage == RemoteMicInstallComplete)
            reportRemoteMicInstall(QStringLiteral("after install"), true, QStringLiteral("succeeded"));
    }
    Diag::info(KTag) << "stage=" << int(stage) << " elapsed_ms=" << elapsed << " status=\"" << status << "\"";
    emit remoteMicSupportChanged();
}

// ---------------------------------------------------------------------------
// The poll and the probes

void Tray::updateRemoteMicInstallation() {
    if (!mMicInstalling) return;
    const qint64 now = mInstallTimer.elapsed();

    // The installer is done, but the microphone never became usable.
    if (mInstallerExited && now - mInstallerExitMs >= mInstallSettleLimitMs) {
        const Mic::Snapshot& p = mLastProbe;
        Diag::info(KTag) << "settle timeout state=" << int(p.state) << " driver=" << bit(p.driverPresent)
                         << " broker_files=" << bit(p.brokerFilesPresent) << " current=" << bit(p.current)
                         << " broker=" << bit(p.brokerReachable) << " device=" << bit(p.devicePresent)
                         << " this_boot=" << bit(p.installedThisBoot) << " receipt=" << p.receiptVersion;
        const QString waiting =
            mProbeInFlight ? QStringLiteral(" (a probe has been waiting %1 ms)").arg(now - mProbeStartMs)
                           : QString();
        mInstallLog.line(
            QStringLiteral("settle limit: %1 ms since the installer exited, last probe state=%2 device=%3 "
                           "broker=%4%5")
                .arg(QString::number(now - mInstallerExitMs), QString::number(int(p.state)),
                     bit(p.devicePresent), bit(p.brokerReachable), waiting));
        if (p.state == Mic::State::RestartRequired)
            failRemoteMicInstallation(
                QStringLiteral(
                    "Orvane Microphone is installed, but macOS needs to restart before apps can use it."),
                false);
        else
            failRemoteMicInstallation(
                QStringLiteral(
                    "Orvane Microphone was installed, but could not be made available to apps. Try again."),
                true);
        return;
    }

    // The password was given, yet the installer has said nothing for long.
    if (!mInstallerExited && mMicInstallStage >= RemoteMicInstallInstalling &&
        now - mLastProgressMs >= mInstallWatchdogMs) {
        mInstallLog.line(QStringLiteral("watchdog: installer still running, no progress for %1 ms")
                             .arg(now - mLastProgressMs));
        if (mInstallerProcess) {
            // Left running: killing osascript would not stop the root-owned
            // installer. Its end is only logged (installerFinished).
            QProcess* abandoned = std::exchange(mInstallerProcess, nullptr);
            mAbandonedInstallers.append(abandoned);
            const QString output = QString::fromUtf8(abandoned->readAll()).trimmed();
            mInstallLog.line(
                QStringLiteral("installer output so far:\n%1").arg(lastChars(output, KLogOutputChars)));
        }
        failRemoteMicInstallation(QStringLiteral("The installer stopped responding while setting up Orvane "
                                                 "Microphone. Restart your Mac, then try again."),
                                  true);
        return;
    }

    if (mProbeInFlight) {
        if (!mProbeWaitLogged && now - mProbeStartMs > KInstallSlowProbeMs) {
            mProbeWaitLogged = true;
            mInstallLog.line(
                QStringLiteral("probe still waiting after %1 ms: Core Audio or the broker is not answering")
                    .arg(now - mProbeStartMs));
        }
        return;
    }
    mProbeInFlight = true;
    mProbeWaitLogged = false;
    mProbeStartMs = now;
    runDetached([self = QPointer<Tray>(this), token = mInstallToken] {
        QElapsedTimer clock;
        clock.start();
        Mic::Snapshot snapshot = Mic::inspect();
        QStringList events = Mic::installerProgressEvents(token);
        const qint64 elapsed = clock.elapsed();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, token, snapshot = std::move(snapshot), events = std::move(events), elapsed] {
                // A probe of an earlier attempt, or of a model that is gone.
                if (!self || self->mInstallToken != token) return;
                self->mProbeInFlight = false;
                self->applyRemoteMicInstallSnapshot(snapshot, events, elapsed);
            },
            Qt::QueuedConnection);
    });
}

void Tray::applyRemoteMicInstallSnapshot(const Tavro::MacAudioSupport::Snapshot& snapshot,
                                         const QStringList& events, qint64 elapsedMs) {
    if (!mMicInstalling) return;
    const qint64 now = mInstallTimer.elapsed();
    mLastProbe = snapshot;
    if (elapsedMs >= KSlowProbeLogMs) mInstallLog.line(QStringLiteral("slow probe: %1 ms").arg(elapsedMs));

    // The support texts follow the installation live.
    mSupportReceiptVersion = snapshot.receiptVersion;
    mSupportReceiptTime = snapshot.receiptInstallTime;
    mSupportAlsaMissing = snapshot.brokerReachable && !snapshot.alsaDefined;
    mSupportRingHolder = snapshot.ringHolder;
    applyRemoteMicSupport(int(snapshot.state), snapshot.packaged);

    // At most one new event per probe, so every stage shows for a poll.
    QString event;
    bool caughtUp = true;
    if (mNextEventIndex < events.size()) {
        event = events.at(mNextEventIndex++);
        caughtUp = mNextEventIndex >= events.size();
    }
    const bool quiet = event.isEmpty();
    if (!quiet) {
        mLastProgressMs = now;
        mInstallLog.line(QStringLiteral("package: %1 (probe: state=%2 driver=%3 broker=%4 device=%5, %6 ms)")
                             .arg(event, QString::number(int(snapshot.state)), bit(snapshot.driverPresent),
                                  bit(snapshot.brokerReachable), bit(snapshot.devicePresent),
                                  QString::number(elapsedMs)));
    }

    // Stages only move forward within an attempt.
    const int stage = stageForEvent(event, snapshot.devicePresent);
    if (stage > mMicInstallStage) setRemoteMicInstallStage(RemoteMicInstallStage(stage));

    if (mInstallerExited && caughtUp) {
        if (mMicInstallStage <= RemoteMicInstallReloadingAudio)
            setRemoteMicInstallStage(RemoteMicInstallWaitingForDevice);
        if (snapshot.devicePresent && mMicInstallStage <= RemoteMicInstallWaitingForDevice)
            setRemoteMicInstallStage(RemoteMicInstallVerifying);
    }

    if (!(mInstallerExited && caughtUp && quiet && snapshot.state == Mic::State::Ready &&
          mMicInstallStage == RemoteMicInstallVerifying))
        return;
    mInstallPollTimer->stop();
    mMicInstallCanRetry = false;
    mInstallFailure.clear();
    setRemoteMicBrokerRefused(false);
    emit reqAudioQuery();
    setRemoteMicInstallStage(RemoteMicInstallComplete);
    QTimer::singleShot(KInstallCompletionPauseMs, this, [this, token = mInstallToken] {
        if (mInstallToken != token || mMicInstallStage != RemoteMicInstallComplete) return;
        mMicInstalling = false;
        emit remoteMicSupportChanged();
        if (mPhase == PhaseAudioBusy) finishRemoteMicStep();
    });
}

// ---------------------------------------------------------------------------
// The installer process

void Tray::installerFinished(QProcess* process, int exitCode, bool crashed) {
    const qint64 now = mInstallTimer.isValid() ? mInstallTimer.elapsed() : 0;
    if (process != mInstallerProcess) {
        // Abandoned by the watchdog: its end is all that is left to note.
        mInstallLog.line(QStringLiteral("an abandoned installer finished later: exit=%1").arg(exitCode));
        Diag::info(KTag) << "an abandoned installer finished later: exit=" << exitCode;
        const bool waitedForIt = mAbandonedInstallers.removeAll(process) > 0;
        process->deleteLater();
        // "Try again" no longer waits, unless another one still runs.
        if (waitedForIt && !remoteMicInstallerWaiting()) emit remoteMicSupportChanged();
        return;
    }
    if (exitCode == 0 && !crashed) {
        mInstallerProcess = nullptr;
        mInstallerExited = true;
        mInstallerExitMs = mLastProgressMs = now;
        const QString output = QString::fromUtf8(process->readAll()).trimmed();
        mInstallLog.line(
            QStringLiteral("installer exited 0; output:\n%1").arg(lastChars(output, KLogOutputChars)));
        process->deleteLater();
        updateRemoteMicInstallation();
        return;
    }
    const QString output = QString::fromUtf8(process->readAll()).trimmed();
    // Only osascript's own error number means the person cancelled the
    // prompt; an installer whose report merely says "canceled" failed.
    if (output.contains(QLatin1String(KCanceledMarker))) {
        Diag::info(KTag) << "administrator authorization canceled elapsed_ms=" << now;
        mInstallerProcess = nullptr;
        process->deleteLater();
        refreshRemoteMicSupport();
        cancelRemoteMicInstallation();
        return;
    }
    const int status = crashed ? 1 : 0;
    const QStringList events = Mic::installerProgressEvents(mInstallToken);
    Diag::info(KTag) << "installer failed exit=" << exitCode << " status=" << status << " elapsed_ms=" << now
                     << " package_events=" << events.join(QLatin1Char(','))
                     << " output=" << lastChars(output, KTrayLogOutputChars);
    mInstallLog.line(
        QStringLiteral("installer failed: exit=%1 status=%2 output:\n%3")
            .arg(QString::number(exitCode), QString::number(status), lastChars(output, KLogOutputChars)));
    // An installation that failed at its audio service or its ALSA step says
    // so, and why: the rest is in place, yet no program can record the
    // device.
    QString reason = Mic::audioServiceFailure(events, output);
    if (reason.isEmpty()) reason = Mic::alsaDefinitionFailure(events, output);
    if (reason.isEmpty()) reason = QStringLiteral("Orvane Microphone could not be installed. Try again.");
    installerFailed(process, reason);
}

void Tray::installerFailed(QProcess* process, const QString& reason) {
    if (process != mInstallerProcess) return;
    const QString rest = QString::fromUtf8(process->readAll()).trimmed();
    if (!rest.isEmpty()) qWarning().noquote() << "Orvane Microphone installation failed:" << rest;
    mInstallerProcess = nullptr;
    process->deleteLater();
    refreshRemoteMicSupport();
    failRemoteMicInstallation(reason, true);
}

// ---------------------------------------------------------------------------
// Ending an attempt

void Tray::failRemoteMicInstallation(const QString& reason, bool canRetry) {
    const bool wasFailed = mMicInstallStage == RemoteMicInstallFailed;
    mInstallPollTimer->stop();
    mMicInstalling = false;
    mMicInstallCanRetry = canRetry;
    mInstallFailure = reason;
    if (mInstallLog.isOpen()) {
        mInstallLog.line(QStringLiteral("FAILED: %1").arg(reason));
        reportRemoteMicInstall(QStringLiteral("at failure"), true, QStringLiteral("failed"));
        QString shown = QDir::toNativeSeparators(mInstallLog.path());
        const QString home = QDir::homePath();
        if (shown.startsWith(home + QLatin1Char('/'))) shown = QLatin1Char('~') + shown.mid(home.size());
        mInstallFailure += QStringLiteral(" Details: %1").arg(shown);
    }
    setRemoteMicInstallStage(RemoteMicInstallFailed);
    // A failure right after another keeps the stage, but its sentence and
    // retry are new.
    if (wasFailed) emit remoteMicSupportChanged();
}

void Tray::cancelRemoteMicInstallation() {
    mInstallPollTimer->stop();
    mInstallLog.end(QStringLiteral("canceled at the authorization prompt"));
    mMicInstalling = false;
    mMicInstallCanRetry = false;
    mInstallFailure.clear();
    setRemoteMicInstallStage(RemoteMicInstallIdle);
    if (mPhase == PhaseAudioBusy) setPhase(PhaseAudio);
}

// ---------------------------------------------------------------------------
// Reports

void Tray::reportRemoteMicInstall(const QString& title, bool full, const QString& outcome) {
    if (!mInstallLog.isOpen()) return;
    mInstallLog.line(
        QStringLiteral("gathering report: %1%2").arg(title, full ? QStringLiteral(" (full)") : QString()));
    const qint64 nowSeconds = QDateTime::currentSecsSinceEpoch();
    const qint64 since = mInstallTimer.isValid() ? nowSeconds - mInstallTimer.elapsed() / 1000 : nowSeconds;
    runDetached([self = QPointer<Tray>(this), title, full, outcome, path = mInstallLog.path(),
                 token = mInstallToken, since] {
        QString report = Mic::diagnosticReport(token, since, full);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, title, outcome, path, report = std::move(report)] {
                // A newer attempt has a log of its own.
                if (!self || self->mInstallLog.path() != path) return;
                self->mInstallLog.section(title, report);
                if (!outcome.isEmpty()) self->mInstallLog.end(outcome);
            },
            Qt::QueuedConnection);
    });
}
