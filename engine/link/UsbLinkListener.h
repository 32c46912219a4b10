#pragma once
// Links over the USB accessory cable. This build has no accessory host: the
// listener listens (so that a server with --usb starts), reports the stage
// "disabled" and never announces a link.
//
// Threads: the engine's main thread.

#include "engine/link/ILinkListener.h"
#include "engine/link/UsbDiag.h"

#include <QString>

#include <cstdint>

namespace Tavro {

struct UsbStatus {
    UsbStage stage = UsbDisabled;
    UsbFault fault = UsbNoFault;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    QString serial;
    QString faultDetail;
    QString blockerKey;
    QString blockerName;
};

class UsbLinkListener final : public ILinkListener {
    Q_OBJECT
public:
    explicit UsbLinkListener(QObject* parent = nullptr);
    bool listen(unsigned short port) override;
    void close() override;
    bool isListening() const override { return mListening; }
    QString errorString() const override { return QString(); }
    ILink* nextPendingConnection() override { return nullptr; }
    UsbStatus usbStatus() const { return mStatus; }

signals:
    void usbStatusChanged(const Tavro::UsbStatus& status);

private:
    bool mListening = false;
    UsbStatus mStatus;
};

// The USB diagnostic report: prints what it found and returns the exit
// status (0 nothing wrong, 1 cannot probe, 2 fault diagnosed). claimTest:
// the probe may open and claim the accessory interface.
int usbProbe(bool claimTest);

}  // namespace Tavro
