#pragma once
// The byte pipe of one opened accessory over its pair of bulk endpoints:
// eight receive transfers always in flight, outgoing bytes queued and pumped
// through eight send transfers of at most 64 KiB.
//
// Threads: completions run on the back end's event thread (and with them the
// ready-read, disconnected and error callbacks and the failure hook); write()
// on the writing thread, which also runs the send pump; start() and stop() on
// the owner's thread (the accessory host or the pipe's user) or in the
// destructor.

#include "engine/link/ByteQueue.h"
#include "engine/link/IUsbPipe.h"
#include "engine/link/UsbBackend.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace Tavro {

class UsbAoaPipe final : public IUsbPipe, public std::enable_shared_from_this<UsbAoaPipe> {
public:
    using FailureHook = std::function<void(int code)>;

    static constexpr int KRxTransfers = 8;
    static constexpr int KTxTransfers = 8;
    static constexpr unsigned KRxTimeoutMs = 2000;
    static constexpr unsigned KTxTimeoutMs = 5000;
    static constexpr int KTxChunk = 65536;              // bytes per send transfer
    static constexpr int KMaxRxTransfer = 65536;        // receive transfer size limit
    static constexpr int64_t KWriteCapacity = 4194304;  // writers wait at this many queued bytes
    static constexpr size_t KQueueReserve = 131072;     // queue capacity kept from the start

    // How long writers wait for room and stop() waits for cancellations, ms.
    struct Timing {
        int writeWaitMs = 5000;
        int cancelWaitMs = 2000;
    };

    // The handle must hold the claimed interface (or none, -1); the pipe owns
    // it from now on and releases and closes it when stopped. A packet size
    // of 0 counts as 512.
    UsbAoaPipe(std::shared_ptr<UsbBackend> backend, UsbDeviceHandle handle, uint8_t inEndpoint,
               uint8_t outEndpoint, int interfaceNumber, int maxPacketSize);
    // Runs stop(); a pipe whose transfers never finish cancelling is kept
    // alive by its quarantine thread, so this runs after they finished.
    ~UsbAoaPipe() override;

    UsbAoaPipe(const UsbAoaPipe&) = delete;
    UsbAoaPipe& operator=(const UsbAoaPipe&) = delete;

    bool start() override;
    void stop() override;
    bool isConnected() const override { return mConnected.load(); }
    int64_t write(const uint8_t* data, int64_t size) override;
    int64_t bytesAvailable() const override;
    int64_t read(uint8_t* data, int64_t capacity) override;
    int64_t bytesToWrite() const override;
    int64_t writeCapacity() const override { return KWriteCapacity; }
    bool waitForBytesWritten(int msecs) override;
    void setReadyReadCb(Callback cb) override;
    void setDisconnectedCb(Callback cb) override;
    void setErrorCb(ErrorCallback cb) override;

    // Called once after the pipe's own callbacks when it fails (the accessory
    // host installs it); an empty hook removes it.
    void setFailureHook(FailureHook hook);
    // Only before start(); tests shorten the waits.
    void setTiming(Timing timing) { mTiming = timing; }

    // Size of each receive transfer, bytes.
    int transferSize() const { return mTransferSize; }
    bool quarantined() const { return mQuarantined.load(); }
    bool finished() const { return mFinished.load(); }
    bool failed() const { return mFailed.load(); }

private:
    static void onTransferDone(UsbTransfer* transfer);
    void handleReceive(UsbTransfer* transfer);
    void handleSend(UsbTransfer* transfer);
    void resubmitReceive(UsbTransfer* transfer);
    // Runs with mSendMutex held; may release it to fail the pipe. Returns with
    // the lock in the state it was given (held) unless it failed the pipe.
    bool pumpSendLocked(std::unique_lock<std::mutex>& lock);
    void pumpSend();
    void fail(int code);
    void takeInflight();
    void finishStop();
    void freeTransfers();

    const std::shared_ptr<UsbBackend> mBackend;
    UsbApi& mApi;
    UsbDeviceHandle mHandle;
    const uint8_t mInEndpoint;
    const uint8_t mOutEndpoint;
    const int mInterface;
    const int mPacketSize;
    int mTransferSize;
    Timing mTiming;

    std::atomic<bool> mConnected{false};
    std::atomic<bool> mStopping{false};
    std::atomic<bool> mQuarantined{false};
    std::atomic<bool> mFinished{false};
    std::atomic<bool> mFailed{false};
    std::atomic<bool> mFinishOnce{false};
    std::atomic<bool> mAllocated{false};

    std::array<UsbTransfer*, KRxTransfers> mRxTransfers{};
    std::array<std::vector<uint8_t>, KRxTransfers> mRxBuffers;
    std::array<UsbTransfer*, KTxTransfers> mTxTransfers{};
    std::array<std::vector<uint8_t>, KTxTransfers> mTxBuffers;

    mutable std::mutex mReadMutex;  // guards mReadQueue
    ByteQueue mReadQueue;

    mutable std::mutex mSendMutex;  // guards mSendQueue, mFreeTx and cancelling
    std::condition_variable mSendCondition;
    ByteQueue mSendQueue;
    std::vector<int> mFreeTx;  // idle send slots, last in first out

    std::mutex mInflightMutex;  // guards mInflight
    std::condition_variable mInflightCondition;
    int mInflight = 0;

    // Guards the callbacks and the hook; each is shared so that a completion
    // takes its copy without allocating.
    std::mutex mCallbackMutex;
    std::shared_ptr<const Callback> mReadyRead;
    std::shared_ptr<const Callback> mDisconnected;
    std::shared_ptr<const ErrorCallback> mError;
    std::shared_ptr<const FailureHook> mFailureHook;
};

}  // namespace Tavro
