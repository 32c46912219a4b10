/*
 * Prints the USB devices on the bus with their configurations, then a verdict on whether one of
 * them can carry the accessory link. A first pass over the device list describes the devices and
 * collects the Android ones as candidates; a second pass optionally opens and claims each
 * candidate and merges the outcomes into one fault. Candidates hold raw device pointers, so both
 * passes run while the list and the backend's context are alive. The exit status is 0 when a
 * device is usable or no fault was found, 1 when libusb or the enumeration fails, and 2 when there
 * is a problem to report.
 */
#include "engine/core/UsbProbe.h"

#include "engine/link/UsbAoaHost.h"
#include "engine/link/UsbApi.h"
#include "engine/link/UsbBackend.h"
#include "engine/link/UsbDiag.h"
#include "engine/link/UsbStatus.h"

#include <cstdio>
#include <string>
#include <vector>

namespace Tavro {

namespace {

// One Android device found on the bus; valid while the device list lives.
struct ProbeCandidate {
    UsbApi::Device* device = nullptr;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string portPath;
    int accessoryInterface = -1;  // first FF/FF/00 alternate setting, whatever its endpoints
    bool accessory = false;
};

// Unlike the bench's function of the same name this does not flush; usbProbe flushes once at its
// end.
void out(const std::string& text) {
    std::fputs(text.c_str(), stdout);
}

// Writes no leading zeros and no prefix: a bcdUSB of 0x0210 comes out as "210".
std::string lowerHex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

std::string ids(uint16_t vendorId, uint16_t productId) {
    return hex16(vendorId) + ":" + hex16(productId);
}

std::string classTriple(uint8_t cls, uint8_t subclass, uint8_t protocol) {
    return hex8(cls) + "/" + hex8(subclass) + "/" + hex8(protocol);
}

bool isAccessoryAlt(const UsbAltSettingInfo& alt) {
    return alt.interfaceClass == 0xFF && alt.interfaceSubClass == 0xFF && alt.interfaceProtocol == 0x00;
}

// The probe counts every product of the Google vendor, the audio-only
// accessory ones included.
bool isAndroidDevice(uint16_t vendorId, uint16_t productId) {
    return vendorId == Aoa::KGoogleVendor || Aoa::isCandidate(vendorId, productId) ||
           Aoa::isAccessoryMode(vendorId, productId);
}

// The accessory and adb roles need the whole class triple to match, while audio is recognised by
// its class alone, whatever the subclass and protocol.
const char* interfaceRole(const UsbAltSettingInfo& alt) {
    if (isAccessoryAlt(alt)) return "  <-- accessory";
    if (alt.interfaceClass == 0xFF && alt.interfaceSubClass == 0x42 && alt.interfaceProtocol == 0x01)
        return "  <-- adb";
    if (alt.interfaceClass == 0x01) return "  <-- audio";
    return "";
}

const char* transferKind(uint8_t attributes) {
    static const char* const KKinds[] = {"control", "isoc", "bulk", "interrupt"};
    // The two low bits of the attributes hold the transfer type, and the mask also keeps the index
    // inside the table. An isochronous endpoint with 0x0D, whose higher bits say more about
    // synchronisation, gives 1, "isoc".
    return KKinds[attributes & 3];
}

// Writes the configuration of one device; returns the accessory interface
// number (or -1).
int describeConfiguration(UsbApi& api, UsbApi::Device* device) {
    UsbConfigInfo config;
    // An unconfigured device is reported and yields -1, the same answer as a configuration without
    // an accessory interface.
    if (api.getActiveConfig(device, &config) != 0) {
        out("    (no active configuration - the device is not configured)\n");
        return -1;
    }
    int accessoryInterface = -1;
    out("    configuration " + std::to_string(config.configurationValue) + ", " +
        std::to_string(config.interfaces.size()) + " interface(s)\n");
    for (const UsbInterfaceInfo& interface : config.interfaces) {
        for (const UsbAltSettingInfo& alt : interface.altSettings) {
            out("      interface " + std::to_string(alt.interfaceNumber) + " alt " +
                std::to_string(alt.alternateSetting) + "  class " +
                classTriple(alt.interfaceClass, alt.interfaceSubClass, alt.interfaceProtocol) +
                interfaceRole(alt) + "\n");
            // The first match is kept; later ones are still printed with their role but do not
            // change the result.
            if (accessoryInterface < 0 && isAccessoryAlt(alt)) accessoryInterface = alt.interfaceNumber;
            for (const UsbEndpointInfo& endpoint : alt.endpoints) {
                // Bit 7 of the endpoint address is the direction as seen from the host: 0x81
                // prints as IN, 0x02 as OUT.
                out("        endpoint 0x" + hex8(endpoint.address) + "  " +
                    ((endpoint.address & 0x80) ? "IN " : "OUT") + "  " + transferKind(endpoint.attributes) +
                    "  wMaxPacketSize " + std::to_string(endpoint.maxPacketSize) + "\n");
            }
        }
    }
    return accessoryInterface;
}

// Maps a libusb error to the fault shown to the user. Any code not named here, not just a
// permission error, ends up as UsbAccessDenied.
UsbFault openFault(int error) {
    if (error == KUsbErrorNotSupported) return UsbDriverMissing;
    if (error == KUsbErrorBusy) return UsbBusy;
    return UsbAccessDenied;
}

UsbFault claimFault(int error) {
    // When claiming, "not found" is also taken as a missing driver, which openFault does not do.
    if (error == KUsbErrorNotSupported || error == KUsbErrorNotFound) return UsbDriverMissing;
    if (error == KUsbErrorBusy) return UsbBusy;
    return UsbAccessDenied;
}

std::string errorText(int error) {
    return std::string(usbErrorName(error)) + " (" + std::to_string(error) + ")";
}

// Opens the device and claims its accessory interface, reporting each step;
// returns 0 when usable, otherwise the fault.
UsbFault openAndClaim(const std::shared_ptr<UsbApi>& api, const ProbeCandidate& candidate) {
    out("    open+claim test:\n");
    // The handle closes itself on every return below, so a failed step needs no cleanup of its
    // own.
    UsbDeviceHandle handle(api);
    const int openError = handle.open(candidate.device);
    if (openError != 0) {
        const UsbFault fault = openFault(openError);
        out("      libusb_open FAILED: " + errorText(openError) + "\n");
        out(std::string("      -> ") + usbFaultName(fault) + "\n");
        return fault;
    }
    out("      libusb_open ok\n");
    const std::string serial = handle.serial();
    if (!serial.empty()) out("      serial: " + serial + "\n");
    // Tested only after the open, so a device without the interface still gets its open result and
    // serial number reported.
    if (candidate.accessoryInterface < 0) {
        out("      no accessory interface to claim\n");
        return UsbNoAccessoryInterface;
    }
    const std::string number = std::to_string(candidate.accessoryInterface);
    const int claimError = handle.claim(candidate.accessoryInterface);
    if (claimError != 0) {
        const UsbFault fault = claimFault(claimError);
        out("      libusb_claim_interface(" + number + ") FAILED: " + errorText(claimError) + "\n");
        out(std::string("      -> ") + usbFaultName(fault) + "\n");
        return fault;
    }
    out("      libusb_claim_interface(" + number + ") ok\n");
    out("      -> this device is usable\n");
    return UsbNoFault;  // the handle releases the interface and closes on return
}

int probeBus(const std::shared_ptr<UsbApi>& api, UsbApi::Context* context, bool claimTest) {
    const UsbLibVersion version = api->version();
    out("libusb " + std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
        std::to_string(version.micro) + " (API " + lowerHex(api->apiVersion()) + ")\n\n");

    UsbDeviceList list(*api, context);
    // A negative length means the enumeration itself failed. An empty bus has length 0 and goes on
    // to the verdict.
    if (list.length() < 0) {
        out("cannot enumerate USB devices\n");
        return 1;
    }
    out(std::to_string(list.length()) + " USB device(s) present\n\n");

    std::vector<ProbeCandidate> candidates;
    for (long i = 0; i < list.length(); ++i) {
        UsbApi::Device* device = list.at(i);
        UsbDeviceDescriptor descriptor;
        // A device whose descriptor cannot be read is left out of the listing, though it is
        // included in the total printed above.
        if (api->getDeviceDescriptor(device, &descriptor) != 0) continue;
        const uint16_t vendor = descriptor.vendorId;
        const uint16_t product = descriptor.productId;
        const bool accessory = Aoa::isAccessoryMode(vendor, product);
        const bool android = isAndroidDevice(vendor, product);
        const std::string port = usbPortPath(*api, device);

        std::string header = "[" + port + "] " + ids(vendor, product);
        // The most specific label wins. The audio-only products also satisfy the Android test,
        // because it accepts every product of that vendor, so they have to be checked before the
        // general label.
        if (accessory)
            header += "  ** AOA ACCESSORY MODE **";
        else if (vendor == Aoa::KGoogleVendor && (product == 0x2D02 || product == 0x2D03))
            header += "  (AOA audio only, no accessory)";
        else if (android)
            header += "  (android vendor)";
        out(header + "\n");
        out("    device class " +
            classTriple(descriptor.deviceClass, descriptor.deviceSubClass, descriptor.deviceProtocol) +
            "  usb " + lowerHex(descriptor.bcdUSB) + "  configurations " +
            std::to_string(descriptor.numConfigurations) + "\n");
        const int accessoryInterface = describeConfiguration(*api, device);
        // Android devices are collected in whatever mode they are, with -1 as the interface number
        // if none was found.
        if (android) candidates.push_back({device, vendor, product, port, accessoryInterface, accessory});
        out("\n");
    }

    out("verdict\n-------\n");
    if (candidates.empty()) {
        out("No Android device found on the bus.\n");
        out("Plug the KX-3 in with a data-capable USB-C cable and run this again.\n");
        return 0;
    }

    // Gathers one fault for the whole bus; UsbNoFault means that nothing has gone wrong so far.
    UsbFault diagnosed = UsbNoFault;
    bool usable = false;
    bool anyAccessory = false;
    for (const ProbeCandidate& candidate : candidates) {
        out("\n[" + candidate.portPath + "] " + ids(candidate.vendorId, candidate.productId) + "\n");
        // A missing interface is a fault only for a device already in accessory mode. This is
        // recorded even when the claim test is skipped, and it replaces a fault from an earlier
        // candidate.
        if (candidate.accessoryInterface < 0) {
            if (candidate.accessory) {
                diagnosed = UsbNoAccessoryInterface;
                out("    in accessory mode but exposes no FF/FF/00 interface\n");
            } else {
                out("    not in accessory mode yet (this is normal until the server switches it)\n");
            }
        }
        if (!claimTest) {
            out("    (open+claim test skipped)\n");
        } else {
            const UsbFault result = openAndClaim(api, candidate);
            // The first fault stays, except that a missing driver replaces it. If three candidates
            // fail the test with UsbBusy, UsbAccessDenied and UsbDriverMissing in turn, the
            // verdict is UsbBusy after the second and UsbDriverMissing after the third.
            if (result == UsbNoFault)
                usable = true;
            else if (diagnosed == UsbNoFault || result == UsbDriverMissing)
                diagnosed = result;
        }
        anyAccessory = anyAccessory || candidate.accessory;
    }

    out("\n");
    // One usable device is enough: it outranks faults found on other candidates.
    if (usable) {
        out("The accessory interface opens and claims. USB streaming should work.\n");
        return 0;
    }
    if (diagnosed != UsbNoFault) {
        // The fault text says what to do on this computer; no driver needs
        // installing on a Mac, so no further remedy is printed.
        out(std::string(usbFaultName(diagnosed)) + ": " + usbFaultMessage(diagnosed) + "\n");
        return 2;
    }
    if (anyAccessory) {
        out("A device is in accessory mode but nothing was claimable. Run the server with --usb and check "
            "its log.\n");
        return 2;
    }
    out("The device is reachable but not in accessory mode. Run the server with --usb and open the Velmo app "
        "on "
        "the KX-3.\n");
    return 0;
}

}  // namespace

int usbProbe(bool claimTest, std::shared_ptr<UsbApi> api) {
    out("Tavro USB probe\n");
    out("================\n\n");
    UsbBackend backend(std::move(api));
    // Stays 1 if the backend does not start; otherwise the result of probeBus replaces it.
    int status = 1;
    if (!backend.start(false)) {
        out("libusb would not start. USB streaming cannot work on this machine.\n");
    } else {
        // The device list and the handles live inside probeBus, so they are released before the
        // backend that supplies their context is stopped.
        status = probeBus(backend.apiShared(), backend.context(), claimTest);
        backend.stop();
    }
    std::fflush(stdout);
    return status;
}

}  // namespace Tavro
