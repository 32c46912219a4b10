#pragma once
// Links over the USB accessory cable. This build has no accessory host: the
// listener listens (so that a server with --usb starts), reports the stage
// "disabled" and never announces a link.
//
// Threads: the engine's main thread.

#include "engine/link/ILinkListener.h"

#include <QString>

#include <cstdint>

namespace Tavro {

// 0 disabled, 1 starting, 2 searching, 3 probing, 4 switching,
// 5 waiting-reenum, 6 opening, 7 ready, 8 streaming, 9 fault.
enum UsbStage : int32_t { UsbDisabled = 0 };
// 0 none .. 8 foreign-driver.
enum UsbFault : int32_t { UsbNoFault = 0 };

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
