/*
 * Moves bytes between two in-memory queues and a pair of USB bulk endpoints with asynchronous
 * transfers. Received data goes from a completion into the read queue, the ready-read callback
 * fires and the same transfer is submitted again; written data waits in the send queue until an
 * idle send slot takes it, and each completed send pumps the next chunk. The in-flight count ties
 * the lifetimes together: it goes up before every submission, and transfers and handle are
 * released only once it is back at 0. A failure only marks the pipe dead and tells the callbacks,
 * so stop() or the destructor must still follow to release anything.
 */
#include "engine/link/UsbAoaPipe.h"

#include "engine/link/UsbDiag.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace Tavro {

namespace {

constexpr int KDefaultPacket = 512;

}  // namespace

// The API reference comes out of mBackend, so mBackend has to stay declared before mApi in the
// class.
UsbAoaPipe::UsbAoaPipe(std::shared_ptr<UsbBackend> backend, UsbDeviceHandle handle, uint8_t inEndpoint,
                       uint8_t outEndpoint, int interfaceNumber, int maxPacketSize)
    : mBackend(std::move(backend)),
      mApi(mBackend->api()),
      mHandle(std::move(handle)),
      mInEndpoint(inEndpoint),
      mOutEndpoint(outEndpoint),
      mInterface(interfaceNumber),
      mPacketSize(maxPacketSize > 0 ? maxPacketSize : KDefaultPacket) {
    // Receive transfers are whole multiples of the packet size, because a bulk read that ends
    // inside a packet can overflow. A packet size of 512 gives 128 * 512 = 65536, one of 1000
    // gives 65 * 1000 = 65000, and one above 65536 falls back to a single packet.
    mTransferSize = std::max(mPacketSize, (KMaxRxTransfer / mPacketSize) * mPacketSize);
    mReadQueue.data.reserve(KQueueReserve);
    mSendQueue.data.reserve(KQueueReserve);
    // A slot is in the list at most once, so this room suffices and completions never reallocate
    // it.
    mFreeTx.reserve(KTxTransfers);
}

UsbAoaPipe::~UsbAoaPipe() {
    stop();
}

bool UsbAoaPipe::start() {
    if (mConnected.load()) return true;
    // A pipe that failed or was stopped is not restarted: its transfers may
    // still be with the library.
    if (!mHandle.isOpen() || mStopping.load() || mFailed.load() || mAllocated.load()) return false;

    if (mApi.endpointSupportsRawIo(mHandle.get(), mInEndpoint) == 0) {
        const int rc = mApi.endpointSetRawIo(mHandle.get(), mInEndpoint, 1);
        // A refusal is not fatal; the pipe carries on with ordinary transfers of the size already
        // chosen.
        if (rc != 0) {
            UsbLog::debug(std::string("RAW_IO refused: ") + usbErrorName(rc));
        } else {
            const int limit = mApi.maxRawIoTransferSize(mHandle.get(), mInEndpoint);
            // The limit only ever shrinks the size, again to whole packets: with 512-byte packets
            // a limit of 20000 gives 39 * 512 = 19968. This must be settled before the buffers
            // below are sized.
            if (limit > 0 && limit < mTransferSize)
                mTransferSize = std::max(mPacketSize, (limit / mPacketSize) * mPacketSize);
            UsbLog::debug("RAW_IO on endpoint 0x" + hex8(mInEndpoint) + ", transfer size " +
                          std::to_string(mTransferSize));
        }
    }

    for (auto& buffer : mRxBuffers)
        buffer.assign(size_t(mTransferSize), 0);
    for (auto& buffer : mTxBuffers)
        buffer.assign(size_t(KTxChunk), 0);
    // After the first failed allocation the && skips the rest, whose entries stay null;
    // freeTransfers() copes with such a half-filled set.
    bool allocated = true;
    for (auto& t : mRxTransfers)
        allocated = allocated && (t = mApi.allocTransfer()) != nullptr;
    for (auto& t : mTxTransfers)
        allocated = allocated && (t = mApi.allocTransfer()) != nullptr;
    if (!allocated) {
        UsbLog::error("could not allocate USB transfers");
        freeTransfers();
        return false;
    }
    // From here on stop() has transfers to cancel, and a second start() is refused even if no read
    // can be queued below.
    mAllocated.store(true);
    {
        std::lock_guard<std::mutex> lock(mSendMutex);
        mFreeTx.clear();
        for (int i = 0; i < KTxTransfers; ++i)
            mFreeTx.push_back(i);
    }

    // Set before the first submission, since a read may complete on the event thread while this
    // loop still runs, and resubmitReceive() drops transfers of a pipe that is not connected.
    mConnected.store(true);
    mStopping.store(false);
    mQuarantined.store(false);
    mFinished.store(false);
    mFailed.store(false);

    int queued = 0;
    for (int i = 0; i < KRxTransfers; ++i) {
        UsbTransfer* t = mRxTransfers[size_t(i)];
        t->handle = mHandle.get();
        t->endpoint = mInEndpoint;
        t->buffer = mRxBuffers[size_t(i)].data();
        t->length = mTransferSize;
        t->timeoutMs = KRxTimeoutMs;
        t->callback = &UsbAoaPipe::onTransferDone;
        t->userData = this;
        {
            // Counted before submitting: the completion may run before submitTransfer() returns,
            // and its takeInflight() would otherwise bring the count below zero. A refused
            // submission takes the count back.
            std::lock_guard<std::mutex> lock(mInflightMutex);
            ++mInflight;
        }
        const int rc = mApi.submitTransfer(t);
        if (rc != 0) {
            takeInflight();
            UsbLog::debug(std::string("receive submit failed: ") + usbErrorName(rc));
            continue;
        }
        ++queued;
    }
    // Some refused reads are tolerated, but none at all leaves nothing to receive with. The
    // transfers stay allocated until stop() frees them.
    if (queued == 0) {
        UsbLog::error("no USB reads could be started");
        mConnected.store(false);
        return false;
    }
    UsbLog::info("pipe up: in=0x" + hex8(mInEndpoint) + " out=0x" + hex8(mOutEndpoint) +
                 " queued=" + std::to_string(queued) + " size=" + std::to_string(mTransferSize));
    return true;
}

// Returns the full size once the bytes are queued, which says nothing about their delivery, or -1
// when the pipe is down or the queue stayed full. A write is never split.
int64_t UsbAoaPipe::write(const uint8_t* data, int64_t size) {
    if (!data || size < 1) return 0;
    if (!mConnected.load()) return -1;
    {
        std::unique_lock<std::mutex> lock(mSendMutex);
        // The limit is tested before appending, not against the sum, so the queue can pass it:
        // with 4194303 bytes waiting, a write of 1 MiB is still taken whole.
        if (int64_t(mSendQueue.unread()) >= KWriteCapacity) {
            UsbLog::debug("send queue full (" + std::to_string(mSendQueue.unread()) + " bytes), waiting");
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(mTiming.writeWaitMs);
            mSendCondition.wait_until(lock, deadline, [&] {
                return int64_t(mSendQueue.unread()) < KWriteCapacity || !mConnected.load();
            });
            if (!mConnected.load()) return -1;
            if (int64_t(mSendQueue.unread()) >= KWriteCapacity) {
                UsbLog::warning("USB send queue stayed full; dropping write");
                return -1;
            }
        }
        // The pipe may have failed or been stopped between the first check and getting the lock.
        if (!mConnected.load()) return -1;
        mSendQueue.append(data, size_t(size));
    }
    // Called after the block above has released mSendMutex, because pumpSend() locks it again and
    // the mutex is not recursive.
    pumpSend();
    return size;
}

void UsbAoaPipe::pumpSend() {
    std::unique_lock<std::mutex> lock(mSendMutex);
    pumpSendLocked(lock);
}

// The writer and the event thread both pump. Holding mSendMutex from taking a chunk to submitting
// it keeps the chunks in stream order. It also pairs with stop(), which sets mStopping before
// cancelling under this mutex: a submission is either early enough to be cancelled or is not made.
bool UsbAoaPipe::pumpSendLocked(std::unique_lock<std::mutex>& lock) {
    while (!mStopping.load() && !mSendQueue.empty() && !mFreeTx.empty()) {
        const int slot = mFreeTx.back();
        mFreeTx.pop_back();
        // With 150000 bytes queued and three idle slots, the passes take 65536, 65536 and 18928
        // bytes.
        const size_t n = mSendQueue.take(mTxBuffers[size_t(slot)].data(), size_t(KTxChunk));

        UsbTransfer* t = mTxTransfers[size_t(slot)];
        t->handle = mHandle.get();
        t->endpoint = mOutEndpoint;
        t->buffer = mTxBuffers[size_t(slot)].data();
        t->length = int(n);
        t->timeoutMs = KTxTimeoutMs;
        t->callback = &UsbAoaPipe::onTransferDone;
        t->userData = this;
        {
            std::lock_guard<std::mutex> inflight(mInflightMutex);
            ++mInflight;
        }
        const int rc = mApi.submitTransfer(t);
        if (rc != 0) {
            takeInflight();
            mFreeTx.push_back(slot);
            UsbLog::debug(std::string("send submit failed: ") + usbErrorName(rc));
            // fail() locks mSendMutex itself and runs foreign callbacks, so holding it here would
            // deadlock.
            lock.unlock();
            fail(rc);
            return false;
        }
    }
    return true;
}

void UsbAoaPipe::onTransferDone(UsbTransfer* transfer) {
    auto* pipe = static_cast<UsbAoaPipe*>(transfer->userData);
    if (transfer->endpoint == pipe->mInEndpoint)
        pipe->handleReceive(transfer);
    else
        pipe->handleSend(transfer);
}

// Every completion handler ends with takeInflight(): once the count reaches 0
// stop() may free the transfers and the pipe may go, so nothing of either is
// touched after it.
void UsbAoaPipe::handleReceive(UsbTransfer* t) {
    const int status = t->status;
    if (status == KUsbTransferCancelled) {
        takeInflight();
        return;
    }
    if (status == KUsbTransferNoDevice) {
        fail(KUsbErrorNoDevice);
        takeInflight();
        return;
    }
    // A timed-out read can still carry data, and an idle one ends empty after KRxTimeoutMs and
    // simply goes round again. Other error statuses are only logged before the transfer is
    // resubmitted.
    const bool delivered = status == KUsbTransferCompleted || status == KUsbTransferTimedOut;
    if (delivered && t->actualLength > 0) {
        {
            std::lock_guard<std::mutex> lock(mReadMutex);
            // Copied out before resubmitting, since the next read reuses the same buffer.
            mReadQueue.append(t->buffer, size_t(t->actualLength));
        }
        std::shared_ptr<const Callback> readyRead;
        {
            std::lock_guard<std::mutex> lock(mCallbackMutex);
            readyRead = mReadyRead;
        }
        // No lock is held here, so the callback may call read() or replace itself.
        if (readyRead && *readyRead) (*readyRead)();
    } else if (!delivered) {
        UsbLog::debug("receive transfer status " + std::to_string(status));
    }
    resubmitReceive(t);
}

void UsbAoaPipe::resubmitReceive(UsbTransfer* t) {
    if (!mConnected.load() || mStopping.load()) {
        takeInflight();
        return;
    }
    const int rc = mApi.submitTransfer(t);
    // On success the count already held for this transfer carries over to its next round, so
    // takeInflight() is not called. That also keeps the transfer from being freed before the
    // cancel below.
    if (rc == 0) {
        // stop() may have cancelled everything between the check above and
        // the submission; this transfer then cancels itself.
        if (mStopping.load()) {
            std::lock_guard<std::mutex> lock(mSendMutex);
            mApi.cancelTransfer(t);
        }
        return;
    }
    // Completions run one at a time on the event thread, so this is the last
    // transfer out exactly when the count is 1 here.
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(mInflightMutex);
        last = mInflight == 1;
    }
    if (last) fail(rc);
    takeInflight();
}

void UsbAoaPipe::handleSend(UsbTransfer* t) {
    const int status = t->status;
    const int sent = t->actualLength;
    const int submitted = t->length;
    const auto it = std::find(mTxTransfers.begin(), mTxTransfers.end(), t);
    const int slot = int(it - mTxTransfers.begin());
    switch (status) {
        case KUsbTransferCompleted:
            if (sent < submitted) {
                // If 40000 of 65536 bytes went out, the other 25536 are not queued again; later
                // chunks may already be submitted, so the stream would be out of order and the
                // pipe fails instead.
                UsbLog::warning("short USB write: " + std::to_string(sent) + " of " +
                                std::to_string(submitted));
                fail(KUsbErrorIo);
                break;
            }
            {
                std::unique_lock<std::mutex> lock(mSendMutex);
                mFreeTx.push_back(slot);
                // Waiters cannot run until the lock is released, so they normally see the queue
                // after the pump below has drained it. The lock's scope must end before
                // takeInflight(), after which the pipe may be gone.
                mSendCondition.notify_all();
                if (mConnected.load() && !mStopping.load()) pumpSendLocked(lock);
            }
            break;
        case KUsbTransferCancelled:
            break;  // stopping: the slot is not returned
        case KUsbTransferTimedOut:
            UsbLog::debug("send transfer status " + std::to_string(status));
            fail(KUsbErrorTimeout);
            break;
        case KUsbTransferNoDevice:
            UsbLog::debug("send transfer status " + std::to_string(status));
            fail(KUsbErrorNoDevice);
            break;
        default:
            UsbLog::debug("send transfer status " + std::to_string(status));
            fail(KUsbErrorIo);
            break;
    }
    takeInflight();
}

void UsbAoaPipe::takeInflight() {
    // Notified under the lock: the waiter in stop() cannot go on (and free
    // the pipe) before this thread has let go of the mutex.
    std::lock_guard<std::mutex> lock(mInflightMutex);
    --mInflight;
    mInflightCondition.notify_all();
}

// Only the first failure is reported. Callers must not hold mSendMutex. From a completion handler
// the transfer is still counted during the callbacks, so a stop() called inside one waits out
// cancelWaitMs and then quarantines.
void UsbAoaPipe::fail(int code) {
    if (mFailed.exchange(true)) return;
    mConnected.store(false);
    { std::lock_guard<std::mutex> lock(mSendMutex); }
    mSendCondition.notify_all();

    std::shared_ptr<const ErrorCallback> error;
    std::shared_ptr<const Callback> disconnected;
    std::shared_ptr<const FailureHook> hook;
    {
        std::lock_guard<std::mutex> lock(mCallbackMutex);
        error = mError;
        disconnected = mDisconnected;
        hook = mFailureHook;
    }
    // A departed device is reported through the disconnected callback and the hook only; other
    // codes reach the error callback first.
    if (code == KUsbErrorNoDevice) {
        UsbLog::info("device went away");
    } else {
        UsbLog::warning(std::string("pipe failed: ") + usbErrorName(code));
        if (error && *error) (*error)(code);
    }
    if (disconnected && *disconnected) (*disconnected)();
    if (hook && *hook) (*hook)(code);
}

// Only the first call does the work; a later one returns at once, even while the first is still
// waiting. On a pipe that never started the count is 0, so this just closes the handle.
void UsbAoaPipe::stop() {
    if (mStopping.exchange(true)) return;
    mConnected.store(false);
    {
        std::lock_guard<std::mutex> lock(mSendMutex);
        mSendCondition.notify_all();
        if (mAllocated.load()) {
            // Cancelling an idle transfer fails; that is expected.
            for (UsbTransfer* t : mRxTransfers)
                if (t) mApi.cancelTransfer(t);
            for (UsbTransfer* t : mTxTransfers)
                if (t) mApi.cancelTransfer(t);
        }
    }

    int left = 0;
    {
        std::unique_lock<std::mutex> lock(mInflightMutex);
        mInflightCondition.wait_for(lock, std::chrono::milliseconds(mTiming.cancelWaitMs),
                                    [&] { return mInflight == 0; });
        left = mInflight;
    }
    if (left == 0) {
        finishStop();
        return;
    }

    UsbLog::warning("USB transfers did not finish cancelling; quarantining " + std::to_string(left) +
                    " of them");
    mQuarantined.store(true);
    // Inside the destructor this lock() yields null; otherwise the new reference keeps the pipe
    // alive for the waiting thread.
    std::shared_ptr<UsbAoaPipe> self = weak_from_this().lock();
    if (!self) {
        // Being destroyed with no other owner: the transfers point at this
        // pipe, so it waits here until the library gives every one back.
        std::unique_lock<std::mutex> lock(mInflightMutex);
        mInflightCondition.wait(lock, [&] { return mInflight == 0; });
        lock.unlock();
        finishStop();
        return;
    }
    // If this thread holds the last reference, the destructor runs here, and its stop() returns at
    // once because mStopping is set.
    std::thread([self = std::move(self)] {
        {
            std::unique_lock<std::mutex> lock(self->mInflightMutex);
            self->mInflightCondition.wait(lock, [&] { return self->mInflight == 0; });
        }
        self->finishStop();
    }).detach();
}

void UsbAoaPipe::finishStop() {
    if (mFinishOnce.exchange(true)) return;
    // Transfers go before the handle they were submitted on is closed. mFinished is set last, so
    // finished() implies that everything here is released.
    freeTransfers();
    mHandle.reset();
    {
        std::lock_guard<std::mutex> lock(mReadMutex);
        mReadQueue.clear();
    }
    {
        std::lock_guard<std::mutex> lock(mSendMutex);
        mSendQueue.clear();
    }
    mQuarantined.store(false);
    mFinished.store(true);
}

void UsbAoaPipe::freeTransfers() {
    for (auto& t : mRxTransfers) {
        if (t) mApi.freeTransfer(t);
        t = nullptr;
    }
    for (auto& t : mTxTransfers) {
        if (t) mApi.freeTransfer(t);
        t = nullptr;
    }
}

int64_t UsbAoaPipe::bytesAvailable() const {
    std::lock_guard<std::mutex> lock(mReadMutex);
    return int64_t(mReadQueue.unread());
}

// Returns 0 when nothing is waiting. Bytes received before a failure stay readable until stop()
// clears the queue.
int64_t UsbAoaPipe::read(uint8_t* data, int64_t capacity) {
    if (!data || capacity < 1) return 0;
    std::lock_guard<std::mutex> lock(mReadMutex);
    return int64_t(mReadQueue.take(data, size_t(capacity)));
}

// Leaves out bytes already handed to send transfers, which can be up to 8 * 65536 = 524288 more.
int64_t UsbAoaPipe::bytesToWrite() const {
    std::lock_guard<std::mutex> lock(mSendMutex);
    return int64_t(mSendQueue.unread());
}

// True means the queue is empty or the pipe is down, so it proves no delivery: the last chunks may
// still be in flight. Zero or negative msecs just tests the state.
bool UsbAoaPipe::waitForBytesWritten(int msecs) {
    std::unique_lock<std::mutex> lock(mSendMutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, msecs));
    return mSendCondition.wait_until(lock, deadline,
                                     [&] { return mSendQueue.empty() || !mConnected.load(); });
}

// An empty callback is stored as a non-null pointer to an empty function, hence the double test at
// the call. A completion that took its copy earlier may still run the old callback after this
// returns; the other setters behave alike.
void UsbAoaPipe::setReadyReadCb(Callback cb) {
    auto shared = std::make_shared<const Callback>(std::move(cb));
    std::lock_guard<std::mutex> lock(mCallbackMutex);
    mReadyRead = std::move(shared);
}

void UsbAoaPipe::setDisconnectedCb(Callback cb) {
    auto shared = std::make_shared<const Callback>(std::move(cb));
    std::lock_guard<std::mutex> lock(mCallbackMutex);
    mDisconnected = std::move(shared);
}

void UsbAoaPipe::setErrorCb(ErrorCallback cb) {
    auto shared = std::make_shared<const ErrorCallback>(std::move(cb));
    std::lock_guard<std::mutex> lock(mCallbackMutex);
    mError = std::move(shared);
}

void UsbAoaPipe::setFailureHook(FailureHook hook) {
    auto shared = std::make_shared<const FailureHook>(std::move(hook));
    std::lock_guard<std::mutex> lock(mCallbackMutex);
    mFailureHook = std::move(shared);
}

}  // namespace Tavro
