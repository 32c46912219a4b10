/*
 * Turns a numeric USB library result into its constant's name for log lines. The names are string
 * literals, so the returned pointer stays valid for the whole run and must not be freed.
 */
#include "engine/link/UsbApi.h"

namespace Tavro {

const char* usbErrorName(int code) {
    switch (code) {
        case KUsbSuccess:
            return "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
        case KUsbErrorIo:
            return "LIBUSB_ERROR_IO";
        case KUsbErrorInvalidParam:
            return "LIBUSB_ERROR_INVALID_PARAM";
        case KUsbErrorAccess:
            return "LIBUSB_ERROR_ACCESS";
        case KUsbErrorNoDevice:
            return "LIBUSB_ERROR_NO_DEVICE";
        case KUsbErrorNotFound:
            return "LIBUSB_ERROR_NOT_FOUND";
        case KUsbErrorBusy:
            return "LIBUSB_ERROR_BUSY";
        case KUsbErrorTimeout:
            return "LIBUSB_ERROR_TIMEOUT";
        case KUsbErrorOverflow:
            return "LIBUSB_ERROR_OVERFLOW";
        case KUsbErrorPipe:
            return "LIBUSB_ERROR_PIPE";
        case KUsbErrorInterrupted:
            return "LIBUSB_ERROR_INTERRUPTED";
        case KUsbErrorNoMem:
            return "LIBUSB_ERROR_NO_MEM";
        case KUsbErrorNotSupported:
            return "LIBUSB_ERROR_NOT_SUPPORTED";
        case KUsbErrorOther:
            return "LIBUSB_ERROR_OTHER";
        // Only 0 and the negative error codes have names. A transfer status such as
        // KUsbTransferStall (4) lands here, as does -50; the result is never null, so callers can
        // append it directly.
        default:
            return "**UNKNOWN**";
    }
}

}  // namespace Tavro
