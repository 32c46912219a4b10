#pragma once
// The general pasteboard as the engine's clipboard back end uses it: a change
// count that grows with every change of owner or contents, clearing, and
// plain text in and out.
//
// Under a QGuiApplication on Qt's xcb platform (XPasteboard.h), the X
// CLIPBOARD selection. Otherwise simulated: with TAVRO_SIM_DIR set, the pasteboard lives in the world file
// "pasteboard.json" ({"count": n, "text": "..."} or {"count": n, "kind":
// "image"} for a non-text item), so other programs and tests share it;
// without it, in process memory. Tests copy through sim::copyText and
// sim::copyImage, as a person copying on the Mac would.
//
// Threads: any.

#include <cstdint>
#include <string>

namespace platform::pasteboard {

int64_t changeCount();
// Empties the pasteboard (the count grows).
void clearContents();
// Puts text on the pasteboard (the count grows). False when it cannot be
// written.
bool setString(const std::string& utf8);
// The pasteboard's text; false when it holds none (empty or not text).
bool readString(std::string* utf8);

constexpr const char* KWorldFile = "pasteboard.json";

namespace sim {
// A copy of text or of an image on the Mac.
void copyText(const std::string& utf8);
void copyImage();
}  // namespace sim

}  // namespace platform::pasteboard
