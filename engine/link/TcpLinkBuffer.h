#pragma once
// Typed output of a TCP link: bytes are staged in a fixed area and handed on
// to the link writer (or, before the writer exists, to the socket object).

#include "engine/link/IBuffer.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class QTcpSocket;

namespace Tavro {

class LinkWriter;

// Thread: the link's thread (the session thread once adopted). The socket and
// the writer belong to the TcpLink, which attaches and detaches them.
class TcpLinkBuffer final : public IBuffer {
public:
    static constexpr size_t KStageBytes = 102400;  // staging area size
    // Writer backlog above which a hand-on first waits for the writer to
    // drain, in bytes: keeps the writer's queue near this size instead of a
    // whole update (a raw frame is several MiB per session).
    static constexpr long long KBacklogBytes = 1 << 20;
    // Longest such wait, in milliseconds.
    static constexpr int KBacklogWaitMs = 5;
    // Waits in a row that may run out before hand-ons stop waiting: a peer
    // that reads nothing for this long (20 x 5 ms) has its bytes queued
    // without waiting rather than holding the session thread longer. Any wait
    // that ends below the limit starts the count again.
    static constexpr int KBacklogMaxTimeouts = 20;
    // Hard bound of the output not yet sent (writer queue, or the socket
    // object's buffer before the writer exists, plus the staged bytes), in
    // bytes. A hand-on that would pass it first waits up to KQueueStallMs for
    // the peer to take enough; a peer that does not is given up: the staged
    // bytes are dropped, the writer is stopped and the link ends.
    static constexpr long long KQueueLimitBytes = 8ll << 20;
    static constexpr int KQueueStallMs = 5000;
    // Least block that writeBulk offers to the writer's direct send.
    static constexpr int KDirectBytes = 65536;

    TcpLinkBuffer();
    ~TcpLinkBuffer() override;

    using IBuffer::operator<<;
    IBuffer& operator<<(unsigned char value) override;
    IBuffer& operator<<(signed char value) override;
    IBuffer& operator<<(unsigned short value) override;
    IBuffer& operator<<(short value) override;
    IBuffer& operator<<(unsigned int value) override;
    IBuffer& operator<<(int value) override;
    IBuffer& operator<<(unsigned long long value) override;
    IBuffer& operator<<(long long value) override;

    // Fills the staging area, handing it on each time it is full before more
    // is copied; a write that exactly fills it leaves it staged.
    int writeRawData(const char* data, int count) override;
    // A block of KDirectBytes or more goes, after the staged bytes, straight
    // from data to the socket while the writer is idle (no copy into the
    // stage or the writer's queue); what that leaves is written as by
    // writeRawData. Smaller blocks are written by writeRawData.
    int writeBulk(const char* data, int count) override;
    void flush() override { handOn(); }
    long long bufferedBytes() const override { return static_cast<long long>(mStaged); }
    long long length() const override { return static_cast<long long>(mStaged + mHandedOn); }
    // The socket exists and is connected (a failed writer does not change this).
    bool isConnected() const override;

    // Hands the staged bytes to the writer, else to the socket object. A
    // writer holding KBacklogBytes or more is first given up to
    // KBacklogWaitMs to drain below that (see KBacklogMaxTimeouts). With
    // neither attached the staged bytes reach no peer and are dropped, so the
    // area never grows and writes after an abort cannot stall.
    void handOn();

    void setSocket(QTcpSocket* socket) { mSocket = socket; }
    void setWriter(LinkWriter* writer) { mWriter = writer; }
    void setLittleEndian(bool littleEndian) { mLittleEndian = littleEndian; }
    bool isLittleEndian() const { return mLittleEndian; }
    // Forgets the staged bytes and the handed-on total (after an abort).
    void resetCounts();
    // Bytes that were queued when the peer was given up for not reading; 0
    // while it has not been.
    long long overrunBytes() const { return mOverrunBytes; }
    int queueStallMs() const { return mQueueStallMs; }
    // The bounds above, for tests that need a smaller stage of the same play.
    void setQueueBounds(long long limitBytes, int stallMs);

private:
    void putInteger(uint64_t value, int width);
    // The bounded wait of handOn() for a writer backlog; mWriter is set.
    void waitForBacklog();
    // Unsent output (without the staged bytes).
    long long unsentBytes() const;
    // Waits until the staged bytes fit under the queue limit; false when the
    // peer took too little within the stall time.
    bool makeRoom();
    // Drops the staged bytes and stops all further output for good.
    void giveUp(long long queued);

    QTcpSocket* mSocket = nullptr;  // not owned
    LinkWriter* mWriter = nullptr;  // not owned
    std::vector<uint8_t> mStage;    // KStageBytes, allocated once
    size_t mStaged = 0;             // bytes of mStage in use
    uint64_t mHandedOn = 0;         // bytes passed to the writer or socket so far
    bool mLittleEndian = false;
    int mBacklogTimeouts = 0;  // backlog waits in a row that ran out
    long long mQueueLimit = KQueueLimitBytes;
    int mQueueStallMs = KQueueStallMs;
    long long mOverrunBytes = 0;  // set once the peer was given up
};

}  // namespace Tavro
