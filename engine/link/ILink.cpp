#include "engine/link/ILink.h"

#include <chrono>

namespace Tavro {

ILink::ILink(QObject* parent) : QObject(parent) {}

ILink::~ILink() = default;

bool ILink::waitForRoom(long long limitBytes, int msecs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(msecs);
    // The first check comes before any look at the clock, so a link below the
    // limit answers true even with a time-out of 0.
    while (congestion().queuedBytes >= limitBytes) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        waitForBytesWritten(1);
    }
    return true;
}

bool ILink::isTcpLink() const {
    return false;
}

void ILink::adoptThread(QThread*) {}

long long ILink::takenBytes() const {
    return -1;
}

long long ILink::offeredWindow() const {
    return -1;
}

bool ILink::peerClosed() const {
    return false;
}

int ILink::readableDescriptor() const {
    return -1;
}

void ILink::reserveReadAhead(long long) {}

std::string ILink::endReason() const {
    return {};
}

void ILink::clearLinkCbs() {
    setReadyReadCb(Callback());
    setDisconnectedCb(Callback());
    setErrorCb(ErrorCallback());
}

}  // namespace Tavro
