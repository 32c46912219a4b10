/*
 * Carries one USB session as a byte link. Received bytes enter through deliverSessionBytes, wait
 * in a queue guarded by mMutex, and leave through the read calls or the typed stream, neither of
 * which waits for more. Outgoing values and raw bytes share one staging area, which goes to the
 * manager when it is full or flushed, so they leave in the order they were written. close only
 * clears the connected flag, abort and destruction also cut the tie to the manager, and
 * reportSessionEnd records an end that came from the manager's side.
 */
#include "engine/link/UsbLink.h"

#include "engine/link/IUsbPipe.h"
#include "shared/ByteOrder.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace Tavro {

namespace {

constexpr const char* KPeerName = "USB";
constexpr int KSkipPiece = 256;  // skipRawData reads and discards in pieces of this many bytes

}  // namespace

// ---------------------------------------------------------------- buffer

UsbLinkBuffer::UsbLinkBuffer(UsbLink* link) : mLink(link), mStage(KStageBytes, 0) {}

UsbLinkBuffer::~UsbLinkBuffer() = default;

bool UsbLinkBuffer::isConnected() const {
    // This asks about the session, not the link's own flag: after UsbLink::close() it can still be
    // true while UsbLink::isConnected() is already false.
    return mManager != nullptr && mLink->sessionOpen();
}

void UsbLinkBuffer::flush() {
    if (mStaged == 0 || mManager == nullptr) return;
    // A session that ended (or was superseded) never receives bytes meant
    // for it: they are dropped here.
    if (mLink->sessionOpen()) mManager->writeSessionData(mStage.data(), int64_t(mStaged));
    // Counted even when the bytes were dropped, so length(), the sum of mStaged and mSent, does
    // not change on a flush.
    mSent += mStaged;
    mStaged = 0;
}

// Both paths must leave mStaged at 0. writeRawData relies on it: with no room gained it would copy
// 0 bytes per round and never finish.
void UsbLinkBuffer::makeRoom() {
    if (mManager != nullptr) {
        flush();
        return;
    }
    // After abort nothing can be sent: the full area is dropped so that it
    // never grows.
    mSent += mStaged;
    mStaged = 0;
}

void UsbLinkBuffer::putInteger(uint64_t value, int width) {
    // The low width (1..8) bytes of value in the link's order. Big-endian,
    // value is moved to the top of 64 bits, so that they are stored first.
    uint8_t bytes[8];
    // Example with value 0x1234 and width 2: big-endian shifts by 48, so the bytes start 12 34;
    // little-endian they start 34 12. A width of 0 would shift by 64, which is undefined.
    if (mLittleEndian)
        storeLe64(bytes, value);
    else
        storeBe64(bytes, value << (64 - 8 * width));
    writeRawData(reinterpret_cast<const char*>(bytes), width);
}

IBuffer& UsbLinkBuffer::operator<<(unsigned char value) {
    putInteger(value, 1);
    return *this;
}
// The signed forms convert to the unsigned type of the same width, which keeps the bit pattern: a
// short of -1 goes out as FF FF.
IBuffer& UsbLinkBuffer::operator<<(signed char value) {
    return *this << static_cast<unsigned char>(value);
}
IBuffer& UsbLinkBuffer::operator<<(unsigned short value) {
    putInteger(value, 2);
    return *this;
}
IBuffer& UsbLinkBuffer::operator<<(short value) {
    return *this << static_cast<unsigned short>(value);
}
IBuffer& UsbLinkBuffer::operator<<(unsigned int value) {
    putInteger(value, 4);
    return *this;
}
IBuffer& UsbLinkBuffer::operator<<(int value) {
    return *this << static_cast<unsigned int>(value);
}
IBuffer& UsbLinkBuffer::operator<<(unsigned long long value) {
    putInteger(value, 8);
    return *this;
}
IBuffer& UsbLinkBuffer::operator<<(long long value) {
    return *this << static_cast<unsigned long long>(value);
}

int UsbLinkBuffer::writeRawData(const char* data, int count) {
    if (count < 1 || data == nullptr) return 0;
    int left = count;
    while (left > 0) {
        // Room is made before a copy, not after it, so an area that is exactly full stays staged
        // until more bytes or a flush come. Writing 250,000 bytes into an empty area hands on
        // 102,400 twice and leaves 45,200 staged.
        if (mStaged >= KStageBytes) makeRoom();
        const size_t n = std::min(size_t(left), KStageBytes - mStaged);
        std::memcpy(mStage.data() + mStaged, data, n);
        mStaged += n;
        data += n;
        left -= int(n);
    }
    return count;
}

// ---------------------------------------------------------------- stream

UsbLinkStream::~UsbLinkStream() = default;

// The result of the read is not reported, so a caller that must tell a missing value from a real
// zero has to check bytesAvailable() first. Example: bytes 12 34 at width 2, big-endian, load as
// 0x1234 followed by six zero bytes, and the shift by 48 gives 0x1234.
uint64_t UsbLinkStream::readInteger(int width) {
    uint8_t bytes[8] = {};
    if (mLink == nullptr) return 0;
    mLink->read(reinterpret_cast<char*>(bytes), width);
    // The bytes past width stay 0: little-endian they are the high bytes,
    // big-endian the low ones, shifted out.
    return mLittleEndian ? loadLe64(bytes) : loadBe64(bytes) >> (64 - 8 * width);
}

IStream& UsbLinkStream::operator>>(unsigned char& value) {
    value = static_cast<unsigned char>(readInteger(1));
    return *this;
}
IStream& UsbLinkStream::operator>>(signed char& value) {
    unsigned char u = 0;
    *this >> u;
    value = static_cast<signed char>(u);
    return *this;
}
IStream& UsbLinkStream::operator>>(unsigned short& value) {
    value = static_cast<unsigned short>(readInteger(2));
    return *this;
}
IStream& UsbLinkStream::operator>>(short& value) {
    unsigned short u = 0;
    *this >> u;
    value = static_cast<short>(u);
    return *this;
}
IStream& UsbLinkStream::operator>>(unsigned int& value) {
    value = static_cast<unsigned int>(readInteger(4));
    return *this;
}
IStream& UsbLinkStream::operator>>(int& value) {
    unsigned int u = 0;
    *this >> u;
    value = static_cast<int>(u);
    return *this;
}
IStream& UsbLinkStream::operator>>(unsigned long long& value) {
    value = readInteger(8);
    return *this;
}
IStream& UsbLinkStream::operator>>(long long& value) {
    unsigned long long u = 0;
    *this >> u;
    value = static_cast<long long>(u);
    return *this;
}

int UsbLinkStream::readRawData(char* data, int count) {
    if (count < 1 || mLink == nullptr) return 0;
    return int(mLink->read(data, count));
}

// Skipping 600 bytes reads pieces of 256, 256 and 88. It ends early when the queue has nothing
// more, so the result can be less than count.
int UsbLinkStream::skipRawData(int count) {
    if (count < 1 || mLink == nullptr) return 0;
    char scratch[KSkipPiece];
    int skipped = 0;
    while (skipped < count) {
        const long long got = mLink->read(scratch, std::min(count - skipped, KSkipPiece));
        if (got <= 0) break;
        skipped += int(got);
    }
    return skipped;
}

// ---------------------------------------------------------------- link

UsbLink::UsbLink(std::shared_ptr<UsbSessionManager> manager, std::shared_ptr<UsbSessionSlot> slot, QObject*)
    : ILink(nullptr), mManager(std::move(manager)), mSlot(std::move(slot)), mInput(this), mOutput(this) {
    // The output borrows a raw pointer that mManager keeps alive; detach clears it before giving
    // up that reference.
    mOutput.setManager(mManager.get());
    mRxQueue.data.reserve(KRxReserve);
}

UsbLink::~UsbLink() {
    detach();
}

// Can run twice, by abort and then by the destructor; the second time mManager is null and the
// manager is not called. Do not hold mMutex here: delivery takes the manager's mutex first and
// mMutex second, so the opposite order could deadlock.
void UsbLink::detach() {
    mConnected.store(false, std::memory_order_release);
    // After abandonSession returns the manager never calls into this link
    // again: delivery and detachment both run under the manager's mutex.
    if (mManager) mManager->abandonSession(this, mSlot);
    mOutput.setManager(nullptr);
    mManager.reset();
    mSlot.reset();
    { std::lock_guard<std::mutex> lock(mMutex); }
    // The empty lock just before this closes a gap: a waiter that saw the link connected but was
    // not yet asleep still holds mMutex, so the notify comes only once it is waiting. Without it
    // the waiter could sleep until its deadline.
    mReadyCondition.notify_all();
}

bool UsbLink::sessionOpen() const {
    // The end flag comes first so that a link whose session has ended stays closed, whatever state
    // the manager has moved on to.
    return !mEndReported.load(std::memory_order_acquire) && mManager && mManager->sessionState() == 2;
}

int UsbLink::state() const {
    return isConnected() ? 1 : 0;
}

bool UsbLink::isConnected() const {
    return mConnected.load(std::memory_order_acquire);
}

QString UsbLink::peerAddress() const {
    return isConnected() ? QString::fromLatin1(KPeerName) : QString();
}

long long UsbLink::bytesAvailable() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<long long>(mRxQueue.unread());
}

long long UsbLink::read(char* data, long long count) {
    if (data == nullptr || count < 1) return 0;
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<long long>(mRxQueue.take(data, size_t(count)));
}

// Copies without consuming, so the next read returns the same bytes again. It needs the unread
// bytes to lie in one contiguous run from front().
long long UsbLink::peek(char* data, long long count) {
    if (data == nullptr || count < 1) return 0;
    std::lock_guard<std::mutex> lock(mMutex);
    const size_t n = std::min(size_t(count), mRxQueue.unread());
    if (n > 0) std::memcpy(data, mRxQueue.front(), n);
    return static_cast<long long>(n);
}

QByteArray UsbLink::readAll() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mRxQueue.empty()) return QByteArray();
    // The constructor copies the bytes, so the queue can be cleared afterwards. Both happen under
    // one lock, or bytes delivered in between would be lost.
    QByteArray all(reinterpret_cast<const char*>(mRxQueue.front()), qsizetype(mRxQueue.unread()));
    mRxQueue.clear();
    return all;
}

// The returned count means accepted, not sent: if the session has ended while the link still
// counts as connected, flush drops the bytes.
long long UsbLink::write(const char* data, long long count) {
    if (!mManager || !isConnected()) return -1;
    if (count < 1) return 0;
    // writeRawData takes an int count; larger writes go in int-sized runs.
    long long left = count;
    while (left > 0) {
        const int run = int(std::min<long long>(left, 1 << 30));
        mOutput.writeRawData(data, run);
        data += run;
        left -= run;
    }
    mOutput.flush();
    return count;
}

ILink::Congestion UsbLink::congestion() const {
    Congestion c;
    if (!mManager) return c;
    const std::shared_ptr<IUsbPipe>& pipe = mManager->pipe();
    // Bytes still staged here plus bytes the pipe has not written yet: 1,000 staged and 5,000 in
    // the pipe give 6,000.
    c.queuedBytes = mOutput.bufferedBytes() + (pipe ? pipe->bytesToWrite() : 0);
    c.sendBufferBytes = pipe ? pipe->writeCapacity() : 0;
    c.outstandingBytes = c.queuedBytes;
    return c;
}

void UsbLink::flush() {
    mOutput.flush();
}

bool UsbLink::waitForReadyRead(int msecs) {
    // The deadline is fixed once, so wake-ups that bring no bytes do not lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(msecs);
    std::unique_lock<std::mutex> lock(mMutex);
    while (mRxQueue.empty() && isConnected()) {
        if (mReadyCondition.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    // Looks at the queue again rather than at the reason the loop ended, so bytes that arrive just
    // at the deadline, or before a disconnection, still count.
    return !mRxQueue.empty();
}

bool UsbLink::waitForBytesWritten(int msecs) {
    if (!mManager) return false;
    // Staged bytes are unknown to the pipe, so they are handed over before waiting on it.
    mOutput.flush();
    const std::shared_ptr<IUsbPipe>& pipe = mManager->pipe();
    return pipe ? pipe->waitForBytesWritten(msecs) : false;
}

// Bytes already received stay readable after this, while write returns -1. The disconnected
// callback is not run from here.
void UsbLink::close() {
    mConnected.store(false, std::memory_order_release);
    { std::lock_guard<std::mutex> lock(mMutex); }
    mReadyCondition.notify_all();
}

void UsbLink::abort() {
    detach();
}

void UsbLink::setLittleEndian(bool littleEndian) {
    mOutput.setLittleEndian(littleEndian);
    mInput.setLittleEndian(littleEndian);
}

// deliverSessionBytes copies the callback under the same lock but calls it later, so the previous
// callback can still run shortly after this returns.
void UsbLink::setReadyReadCb(Callback cb) {
    std::lock_guard<std::mutex> lock(mMutex);
    mReadyReadCb = std::move(cb);
}

void UsbLink::setDisconnectedCb(Callback cb) {
    std::lock_guard<std::mutex> lock(mMutex);
    mDisconnectedCb = std::move(cb);
}

void UsbLink::setErrorCb(ErrorCallback cb) {
    std::lock_guard<std::mutex> lock(mMutex);
    mErrorCb = std::move(cb);
}

bool UsbLink::acceptsSessionBytes(size_t size) const {
    std::lock_guard<std::mutex> lock(mMutex);
    // With 16,777,000 bytes unread, 216 more are accepted and 217 are not.
    return mRxQueue.unread() + size <= KRxLimit;
}

void UsbLink::deliverSessionBytes(const uint8_t* data, size_t size) {
    Callback readyRead;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mRxQueue.append(data, size);
        // Copied under the lock and called after it is released: a callback that reads from the
        // link locks mMutex again, which would deadlock on this non-recursive mutex.
        readyRead = mReadyReadCb;
    }
    mReadyCondition.notify_all();
    if (readyRead) readyRead();
}

void UsbLink::reportSessionEnd() {
    // Only the first report passes, so the disconnected callback runs at most once.
    if (mEndReported.exchange(true, std::memory_order_acq_rel)) return;
    // Cleared before mMutex is taken below, so a thread in waitForReadyRead cannot miss the change
    // and sleep through the notify.
    mConnected.store(false, std::memory_order_release);
    Callback disconnected;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        disconnected = mDisconnectedCb;
    }
    mReadyCondition.notify_all();
    if (disconnected) disconnected();
}

}  // namespace Tavro
