// The accessory host's discovery and switching: which devices on the bus are
// Android devices, and the accessory exchange (requests 51, 52 and 53) that
// asks one to come back in accessory mode. Runs on the host thread.

#include "TavroVersion.h"
#include "engine/link/UsbAoaHost.h"
#include "engine/link/UsbDiag.h"

#include <algorithm>

namespace Tavro {

namespace Aoa {

// The position in the array is the index sent with each string in request 52, so the order is
// fixed by the accessory protocol.
const char* const KIdentity[6] = {
    "Orvane",                         // manufacturer
    "Tavro",                          // model
    "Orvane Mirror",                  // description (replaced by identityDescription())
    KProductVersion,                  // version
    "https://mirror.orvane.example",  // URI
    "0001",                           // serial (replaced by identityMatchKey())
};

// Returned by reference so that the description can be replaced while the program runs;
// identityString() goes back to the KIdentity entry when it is empty.
std::string& identityDescription() {
    static std::string value = "Orvane Mirror";
    return value;
}

std::string& identityMatchKey() {
    static std::string value = "0001";
    return value;
}

// Narrows the bus to devices worth opening, by vendor. For the Google vendor ID the mask clears
// bit 0, so products 0x2D02 and 0x2D03 both compare equal to 0x2D02 and are left out.
bool isCandidate(uint16_t vendorId, uint16_t productId) {
    static const uint16_t KVendors[] = {0x04E8, 0x0502, 0x054C, 0x0BB4, 0x0E8D, 0x0FCE,
                                        0x1004, 0x12D1, 0x22B8, 0x2717, 0x2A70};
    // The audio-only accessory products carry no accessory interface.
    if (vendorId == KGoogleVendor) return (productId & ~uint16_t(1)) != 0x2D02;
    return std::find(std::begin(KVendors), std::end(KVendors), vendorId) != std::end(KVendors);
}

bool isAccessoryMode(uint16_t vendorId, uint16_t productId) {
    // The mask clears bits 0 and 2, so 0x2D00, 0x2D01, 0x2D04 and 0x2D05 match, while 0x2D02 and
    // 0x2D03 keep bit 1 and do not.
    return vendorId == KGoogleVendor && (productId & ~uint16_t(0x5)) == 0x2D00;
}

}  // namespace Aoa

namespace {

constexpr uint8_t KVendorIn = 0xC0;   // device to host, vendor, device
constexpr uint8_t KVendorOut = 0x40;  // host to device, vendor, device
constexpr uint8_t KGetProtocol = 51;
constexpr uint8_t KSendString = 52;
constexpr uint8_t KStart = 53;

}  // namespace

// Builds the list that step() works from. A device whose descriptor cannot be read is left out
// without ending the scan, and a negative list length gives an empty result.
std::vector<UsbAoaHost::Candidate> UsbAoaHost::describe(UsbApi& api, const UsbDeviceList& list) {
    std::vector<Candidate> candidates;
    for (long i = 0; i < list.length(); ++i) {
        UsbApi::Device* device = list.at(i);
        UsbDeviceDescriptor descriptor;
        if (api.getDeviceDescriptor(device, &descriptor) != 0) continue;
        if (!Aoa::isCandidate(descriptor.vendorId, descriptor.productId)) continue;
        Candidate c;
        c.device = device;
        c.vendorId = descriptor.vendorId;
        c.productId = descriptor.productId;
        // The address changes when a device enumerates again while the port path names the place
        // it is plugged in; step() compares both to recognise the device it opened.
        c.address = api.deviceAddress(device);
        c.portPath = usbPortPath(api, device);
        c.accessory = Aoa::isAccessoryMode(descriptor.vendorId, descriptor.productId);
        candidates.push_back(std::move(c));
    }
    // Accessory devices come first and bus order is kept within each group: phone A, accessory B,
    // phone C becomes B, A, C.
    std::stable_partition(candidates.begin(), candidates.end(),
                          [](const Candidate& c) { return c.accessory; });
    return candidates;
}

// These are ports whose device was asked to switch and did not return in time. Skipping them keeps
// the host from switching the same device over and over until the list is cleared.
bool UsbAoaHost::topologyFailed(const std::string& port) const {
    return std::find(mTopologyFailures.begin(), mTopologyFailures.end(), port) != mTopologyFailures.end();
}

// The index must be 0 to 5, as it is used on the array unchecked.
std::string UsbAoaHost::identityString(int index) const {
    if (index == 2 && !Aoa::identityDescription().empty()) return Aoa::identityDescription();
    if (index == 5 && !Aoa::identityMatchKey().empty()) return Aoa::identityMatchKey();
    return Aoa::KIdentity[index];
}

// Allows one switch at a time: while mSwitchingPort is set no other device is asked. When the
// deadline passes, the port is barred for KTopologyExpiryMs and a fault is set.
int UsbAoaHost::switchOrWait(const std::vector<Candidate>& candidates) {
    if (mSwitchingPort.empty()) return switchingPass(candidates);
    const TimePoint t = now();
    if (t < mReenumDeadline) return KStepSoonMs;
    UsbLog::warning("device at " + mSwitchingPort + " did not return in accessory mode");
    mTopologyFailures.push_back(mSwitchingPort);
    mTopologyFailuresExpiry = t + std::chrono::milliseconds(KTopologyExpiryMs);
    mTopologyExpirySet = true;
    // With the port cleared, the next round can try the other candidates.
    mSwitchingPort.clear();
    setFault(UsbSwitchRefused, "no accessory device appeared");
    return KStepFaultMs;
}

// Tries the candidates in order and returns at the first that accepts START; one that fails at an
// earlier step is passed over for the next.
int UsbAoaHost::switchingPass(const std::vector<Candidate>& candidates) {
    UsbApi& api = mBackend->api();
    for (const Candidate& c : candidates) {
        if (c.accessory || topologyFailed(c.portPath)) continue;
        setStage(UsbProbing);
        const std::string ids = usbFormatIds(c.vendorId, c.productId);

        UsbDeviceHandle handle(mApi);
        int rc = handle.open(c.device);
        if (rc != 0) {
            UsbLog::once("open:" + c.portPath, "cannot open " + ids + ": " + usbErrorName(rc));
            setFault(accessFault(rc, false), ids);
            continue;
        }

        uint8_t version[2] = {0, 0};
        rc = api.controlTransfer(handle.get(), KVendorIn, KGetProtocol, 0, 0, version, 2, KControlTimeoutMs);
        // A negative result is an error, and a single byte is only half of the version number.
        if (rc < 2) {
            UsbLog::debug(ids + " did not answer the AOA version request");
            continue;
        }
        // The version arrives low byte first: 02 00 is version 2.
        const uint16_t protocol = uint16_t(version[0] | (version[1] << 8));
        if (protocol == 0) {
            UsbLog::debug(ids + " reports AOA version 0, which is not usable");
            continue;
        }
        UsbLog::info(ids + " speaks AOA version " + std::to_string(protocol));
        setStage(UsbSwitching);

        bool sent = true;
        // The strings go out in index order, and the first refusal ends the loop, so START is not
        // sent with an incomplete identity.
        for (int index = 0; index < 6 && sent; ++index) {
            const std::string text = identityString(index);
            if (index == 2) UsbLog::info("accessory identity: this computer is \"" + text + "\"");
            if (index == 5) UsbLog::info("accessory identity: known on the network as \"" + text + "\"");
            // The string travels with one terminating zero byte.
            std::vector<uint8_t> bytes(text.begin(), text.end());
            bytes.push_back(0);
            rc = api.controlTransfer(handle.get(), KVendorOut, KSendString, 0, uint16_t(index), bytes.data(),
                                     uint16_t(bytes.size()), KControlTimeoutMs);
            if (rc < 0) {
                UsbLog::warning("accessory identity rejected at string " + std::to_string(index) + ": " +
                                usbErrorName(rc));
                setFault(UsbSwitchRefused, "identity rejected");
                sent = false;
            }
        }
        if (!sent) continue;

        rc = api.controlTransfer(handle.get(), KVendorOut, KStart, 0, 0, nullptr, 0, KControlTimeoutMs);
        if (rc < 0) {
            UsbLog::warning(std::string("accessory START rejected: ") + usbErrorName(rc));
            setFault(UsbSwitchRefused, "START rejected");
            continue;
        }

        // The device leaves the bus in order to switch, so the old handle is given up before the
        // wait.
        handle.reset();
        // The device comes back with other IDs and a new address, so the port path is what step()
        // uses to find it again.
        mSwitchingPort = c.portPath;
        mReenumDeadline = now() + std::chrono::milliseconds(KReenumMs);
        setStage(UsbWaitingReenum);
        UsbLog::info("switch requested; waiting for the accessory device at " + c.portPath);
        return KStepSoonMs;
    }
    // Reached only when no candidate accepted START.
    setStage(UsbSearching);
    return KStepIdleMs;
}

}  // namespace Tavro
