#include "engine/audio/MacDefaultInput.h"

#include "audio-device/default-input/MacDefaultInputBackend.h"
#include "engine/base/ChildPrograms.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <type_traits>
#include <utility>

namespace Tavro {
namespace {

constexpr const char* KHelperName = "VyAudioDefaultHelper";

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The folder of the engine's executable: the build and the application
// bundle place the helper there. Without an application object there is
// none, and starting the helper fails with its error text.
QString programFolder() {
    return QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString();
}

}  // namespace

template <typename F>
auto MacDefaultInput::onThread(F&& work) {
    using Result = std::invoke_result_t<F>;
    if (QThread::currentThread() == mThread) return work();
    if constexpr (std::is_void_v<Result>) {
        QMetaObject::invokeMethod(mContext, std::forward<F>(work), Qt::BlockingQueuedConnection);
    } else {
        Result result{};
        QMetaObject::invokeMethod(
            mContext, [&result, &work] { result = work(); }, Qt::BlockingQueuedConnection);
        return result;
    }
}

MacDefaultInput& MacDefaultInput::instance() {
    static MacDefaultInput client(programFolder() + QLatin1Char('/') + QLatin1String(KHelperName));
    return client;
}

MacDefaultInput::MacDefaultInput(QString program, Recover recover)
    : mProgram(std::move(program)), mRecover(std::move(recover)) {
    if (!mRecover) mRecover = &MacDefaultInputBackend::recover;
    mThread = new QThread();
    mThread->setObjectName(QStringLiteral("default-input"));
    mContext = new QObject();
    mContext->moveToThread(mThread);
    QObject::connect(mThread, &QThread::finished, mContext, &QObject::deleteLater);
    mThread->start(QThread::InheritPriority);
}

MacDefaultInput::~MacDefaultInput() {
    onThread([this] {
        std::lock_guard<std::mutex> guard(mLock);
        releaseLocked();
        delete mRestartTimer;
        mRestartTimer = nullptr;
        deleteProcessLocked();
    });
    mThread->quit();
    mThread->wait();
    delete mThread;
}

bool MacDefaultInput::claim(std::string* message) {
    return onThread([this, message] {
        std::lock_guard<std::mutex> guard(mLock);
        return claimLocked(message);
    });
}

void MacDefaultInput::release() {
    onThread([this] {
        std::lock_guard<std::mutex> guard(mLock);
        releaseLocked();
    });
}

void MacDefaultInput::setPolicy(Policy policy) {
    onThread([this, policy] {
        mPolicy = policy;
        std::lock_guard<std::mutex> guard(mLock);
        if (mProcess) {
            refreshLocked();
            if (mProcess->state() == QProcess::Running) {
                mProcess->write(policy == KeepSelected ? "policy 1\n" : "policy 0\n");
                mProcess->waitForBytesWritten(KWriteMs);
                return;
            }
        }
        // A helper that ended after its claim comes back keeping the
        // virtual microphone selected. Whether its end was already noticed
        // (by the finished handler or a status read) makes no difference.
        if (mHeld && policy == KeepSelected && !mActive) {
            std::string ignored;
            claimLocked(&ignored);
        }
    });
}

bool MacDefaultInput::claimed() {
    return onThread([this] {
        std::lock_guard<std::mutex> guard(mLock);
        refreshLocked();
        return mActive;
    });
}

int32_t MacDefaultInput::state() {
    return onThread([this] {
        std::lock_guard<std::mutex> guard(mLock);
        refreshLocked();
        return mState;
    });
}

std::string MacDefaultInput::status() {
    const int32_t now = onThread([this] {
        std::lock_guard<std::mutex> guard(mLock);
        refreshLocked();
        return mState == KClaimed && !mDictationRouted ? -1 : mState;
    });
    switch (now) {
        case -1:
            return "Orvane Microphone is the default; Dictation routing is unavailable";
        case KClaimed:
            return "Orvane Microphone is selected for apps and Dictation";
        case KUserOverride:
            return "You selected another microphone; Tavro respected that choice";
        case KRestoredPrevious:
            return "The previous microphone was restored";
        case KRestoredFallback:
            return "The previous microphone disappeared; macOS input fell back safely";
        case KRestoreUnavailable:
            return "No replacement microphone was available to restore";
        case KHelperFailed:
            return "The default-microphone helper stopped unexpectedly";
        default:
            return {};
    }
}

void MacDefaultInput::recover() {
    onThread([this] {
        std::lock_guard<std::mutex> guard(mLock);
        recoverLocked(0);
    });
}

uint64_t MacDefaultInput::starts() const {
    return mStarts.load();
}

int64_t MacDefaultInput::programPid() {
    return onThread([this] {
        std::lock_guard<std::mutex> guard(mLock);
        return mProgramPid;
    });
}

int MacDefaultInput::recoverLocked(int64_t pid) {
    const int r = mRecover(pid);
    if (r >= 1 && r <= 3) mState = r + 2;
    return r;
}

// Reads what the helper wrote so far, also while it runs, so that its
// Dictation and override reports show before it ends.
void MacDefaultInput::refreshLocked() {
    if (!mProcess) return;
    consumeOutputLocked();
    if (mProcess->state() != QProcess::NotRunning) return;
    if (mActive && mState == KClaimed) mState = KHelperFailed;
    mActive = false;
    mDictationRouted = false;
}

void MacDefaultInput::consumeOutputLocked() {
    if (mProcess) mOutput += mProcess->readAllStandardOutput();
    qsizetype newline;
    while ((newline = mOutput.indexOf('\n')) >= 0) {
        const QByteArray line = mOutput.left(newline).trimmed();
        mOutput.remove(0, newline + 1);
        bool final = true;
        if (line == "RELEASED") {
            if (mState == KClaimed) mState = KIdle;
        } else if (line == "USER_OVERRIDE") {
            mState = KUserOverride;
        } else if (line == "RESTORED_PREVIOUS") {
            mState = KRestoredPrevious;
        } else if (line == "RESTORED_FALLBACK") {
            mState = KRestoredFallback;
        } else if (line == "RESTORE_UNAVAILABLE") {
            mState = KRestoreUnavailable;
        } else {
            final = false;
            if (line == "DICTATION_ROUTED") mDictationRouted = true;
            if (line == "DICTATION_OVERRIDE") mDictationRouted = false;
        }
        if (final) {
            mRestoreReported = true;
            mReady = false;
        }
    }
}

void MacDefaultInput::deleteProcessLocked() {
    if (!mProcess) return;
    mProcess->disconnect();
    forgetChildProgram(pid_t(mProgramPid));
    delete mProcess;  // waits for a program that still runs after killing it
    mProcess = nullptr;
}

// Ends the helper: optionally waits for it to end by itself, then SIGTERM,
// then SIGKILL, each step waiting KEndMs.
void MacDefaultInput::endProcessLocked(bool waitFirst) {
    if (waitFirst && mProcess->waitForFinished(KEndMs)) return;
    if (mProcess->state() == QProcess::NotRunning) return;
    mProcess->terminate();
    if (mProcess->waitForFinished(KEndMs)) return;
    mProcess->kill();
    mProcess->waitForFinished(KEndMs);
}

bool MacDefaultInput::claimLocked(std::string* message) {
    refreshLocked();
    if (mActive) return true;
    if (mRestartTimer) mRestartTimer->stop();

    // A helper left from an earlier run: repair what it left unless it
    // reported a restore.
    int64_t previousPid = 0;
    if (mProcess) {
        previousPid = mProgramPid;
        deleteProcessLocked();
        mProgramPid = 0;
        if (!mRestoreReported) mRecover(previousPid);
    }

    mOutput.clear();
    mProcess = new QProcess();
    mRestoreReported = false;
    QObject::connect(
        mProcess, &QProcess::finished, mContext, [this] { onFinished(); }, Qt::QueuedConnection);
    mProcess->setProgram(mProgram);
    mProcess->setArguments(mPolicy == KeepSelected ? QStringList{QStringLiteral("--keep-selected")}
                                                   : QStringList{});
    mProcess->setProcessChannelMode(QProcess::SeparateChannels);
    mProcess->setStandardErrorFile(QProcess::nullDevice());
    ++mStarts;
    mProcess->start(QIODevice::ReadWrite);

    const auto fail = [this, previousPid](bool recover) {
        deleteProcessLocked();
        mProgramPid = 0;
        if (recover) mRecover(previousPid);
        mState = KHelperFailed;
        mReady = false;
        mHeld = false;
        return false;
    };
    if (!mProcess->waitForStarted(KStartMs)) {
        if (message)
            *message = "could not start default-input helper: " + mProcess->errorString().toStdString();
        return fail(false);
    }
    mProgramPid = mProcess->processId();
    noteChildProgram(pid_t(mProgramPid));
    if (!waitForFirstLineLocked()) {
        if (message) *message = "default-input helper did not respond";
        endProcessLocked(false);
        return fail(true);
    }
    const QByteArray line = mProcess->readLine().trimmed();
    if (line == "READY" || line.startsWith("READY ")) {
        mDictationRouted = !line.contains("DICTATION=0");
        mActive = true;
        mReady = true;
        mState = KClaimed;
        mHeld = true;
        mReadyAtMs = steadyMs();
        return true;
    }
    if (message)
        *message = line.startsWith("ERROR ") ? line.mid(6).toStdString()
                                             : std::string("invalid response from default-input helper");
    endProcessLocked(true);
    return fail(true);
}

// Waits up to KReplyMs for the helper's first whole line; true when it
// wrote anything at all (an unfinished line is read as it is).
bool MacDefaultInput::waitForFirstLineLocked() {
    const int64_t deadline = steadyMs() + KReplyMs;
    while (!mProcess->canReadLine()) {
        const int64_t left = deadline - steadyMs();
        if (left <= 0 || mProcess->state() != QProcess::Running) break;
        mProcess->waitForReadyRead(int(left));
    }
    return mProcess->bytesAvailable() > 0;
}

void MacDefaultInput::releaseLocked() {
    mReady = false;
    mHeld = false;
    mQuickDeaths = 0;  // the next claim's first restart is immediate again
    if (mRestartTimer) mRestartTimer->stop();
    const int64_t pid = mProgramPid;
    const bool existed = mProcess != nullptr;
    if (mProcess && mProcess->state() == QProcess::Running) {
        mProcess->write("release\n");
        mProcess->waitForBytesWritten(KWriteMs);
        mProcess->closeWriteChannel();
        if (!mProcess->waitForFinished(KReleaseMs)) endProcessLocked(false);
    }
    consumeOutputLocked();
    const bool repair = existed && !mRestoreReported;
    deleteProcessLocked();
    mOutput.clear();
    mProgramPid = 0;
    mActive = false;
    mDictationRouted = false;
    if (repair) recoverLocked(pid);
    // The helper is gone: a state that still says claimed would report a
    // claim nobody holds.
    if (mState == KClaimed) mState = KIdle;
}

// A helper ended. One that held the claim and wrote no final line is
// restarted: at once after a helper that ran a while, else after a delay
// that doubles from KRestartMinMs to KRestartMaxMs, so a helper that dies
// right after READY does not restart in a tight loop.
void MacDefaultInput::onFinished() {
    std::lock_guard<std::mutex> guard(mLock);
    refreshLocked();
    if (!mReady || mState != KHelperFailed) return;
    if (steadyMs() - mReadyAtMs >= KHealthyRunMs) mQuickDeaths = 0;
    const int quick = mQuickDeaths++;
    if (quick == 0) {
        std::string ignored;
        claimLocked(&ignored);
        return;
    }
    const int delay =
        int(std::min<int64_t>(int64_t(KRestartMinMs) << std::min(quick - 1, 15), KRestartMaxMs));
    if (!mRestartTimer) {
        mRestartTimer = new QTimer();
        mRestartTimer->setSingleShot(true);
        QObject::connect(mRestartTimer, &QTimer::timeout, mContext, [this] { restartLater(); });
    }
    mRestartTimer->start(delay);
}

void MacDefaultInput::restartLater() {
    std::lock_guard<std::mutex> guard(mLock);
    refreshLocked();
    if (!mReady || mActive || mState != KHelperFailed) return;
    std::string ignored;
    claimLocked(&ignored);
}

}  // namespace Tavro
