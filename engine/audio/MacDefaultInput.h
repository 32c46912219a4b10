#pragma once
// The engine's client of the default-input helper program
// (VyAudioDefaultHelper): starts it so that it claims the virtual microphone
// as the default input, reads its replies, sends it "release" and "policy"
// commands, keeps a small state the tray shows as a sentence, and repairs
// the default input in-process from the helper's journal when the helper
// ended without restoring.
//
// Threads: every public call runs on the object's own thread. Called from
// another thread it is handed over there through a blocking queued call and
// waits for its result; called on that thread it runs directly.
#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class QObject;
class QProcess;
class QThread;
class QTimer;

namespace Tavro {

class MacDefaultInput {
public:
    // 0 follows a person's choice of another input; 1 keeps the virtual
    // microphone selected.
    enum Policy : int { FollowUser = 0, KeepSelected = 1 };

    // States as state() reports them.
    static constexpr int32_t KIdle = 0;
    static constexpr int32_t KClaimed = 1;
    static constexpr int32_t KUserOverride = 2;
    static constexpr int32_t KRestoredPrevious = 3;
    static constexpr int32_t KRestoredFallback = 4;
    static constexpr int32_t KRestoreUnavailable = 5;
    static constexpr int32_t KHelperFailed = 6;

    static constexpr int KStartMs = 2000;        // for the program to start
    static constexpr int KReplyMs = 2000;        // for its first line
    static constexpr int KEndMs = 1000;          // per step of ending it
    static constexpr int KReleaseMs = 2000;      // for it to end after "release"
    static constexpr int KWriteMs = 250;         // for a command to be written
    static constexpr int KRestartMinMs = 1000;   // the first delayed restart
    static constexpr int KRestartMaxMs = 30000;  // the longest delay
    // A helper that held the claim this long before dying was healthy: the
    // next death restarts at once again.
    static constexpr int KHealthyRunMs = 10000;

    // In-process repair of a claim that process pid (0: any dead process)
    // left in the journal: 0 nothing done, 1 previous input restored, 2 a
    // fallback selected, 3 nothing restored.
    using Recover = std::function<int(int64_t pid)>;

    // The process-wide client, made on first use, with the helper beside the
    // engine's executable; released and ended at process exit.
    static MacDefaultInput& instance();

    // program: the helper's path. An empty recover uses the journal repair
    // of the default-input backend.
    explicit MacDefaultInput(QString program, Recover recover = {});
    ~MacDefaultInput();
    MacDefaultInput(const MacDefaultInput&) = delete;
    MacDefaultInput& operator=(const MacDefaultInput&) = delete;

    // Makes sure the helper runs and holds the default input; on false
    // *message says why.
    bool claim(std::string* message);
    // Asks the helper to restore and end; repairs in-process when it did not
    // report a restore.
    void release();
    void setPolicy(Policy policy);
    bool claimed();
    int32_t state();
    // The tray's sentence for the state; empty for idle.
    std::string status();
    // Repairs a claim whose helper is no longer alive.
    void recover();

    // Helpers started so far (tests and benchmarks watch restarts with it).
    uint64_t starts() const;
    // The running helper's process id; 0 when none.
    int64_t programPid();

private:
    template <typename F>
    auto onThread(F&& work);
    bool claimLocked(std::string* message);
    void releaseLocked();
    void refreshLocked();
    void consumeOutputLocked();
    void deleteProcessLocked();
    void endProcessLocked(bool waitFirst);
    bool waitForFirstLineLocked();
    int recoverLocked(int64_t pid);
    void onFinished();
    void restartLater();

    QString mProgram;
    Recover mRecover;

    mutable std::mutex mLock;  // guards every field below but mPolicy
    bool mActive = false;      // the helper answered READY and still runs
    QProcess* mProcess = nullptr;
    int32_t mState = KIdle;
    bool mDictationRouted = false;
    QByteArray mOutput;             // helper output not yet split into lines
    bool mRestoreReported = false;  // the helper wrote a final line
    bool mReady = false;            // claimed and no final line: a crash restarts it
    bool mHeld = false;             // the last claim succeeded and no release followed
    int64_t mProgramPid = 0;
    int64_t mReadyAtMs = 0;  // steady time of the last READY
    int mQuickDeaths = 0;    // helpers in a row that died soon after READY
    std::atomic<uint64_t> mStarts{0};
    QTimer* mRestartTimer = nullptr;  // a delayed restart, on the own thread
    QThread* mThread;
    QObject* mContext;            // lives in mThread; target of handed-over calls
    Policy mPolicy = FollowUser;  // written on the own thread only
};

}  // namespace Tavro
