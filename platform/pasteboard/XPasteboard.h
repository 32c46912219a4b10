#pragma once
// The X CLIPBOARD selection as the general pasteboard, through Qt's clipboard
// on the Qt main thread. Used when the process runs a QGuiApplication on Qt's
// xcb platform (see makeApplication).
//
// The main thread keeps the change count and the text current from the
// clipboard's change signal; readers on other threads take them under a
// mutex and never wait for the main thread. A write is queued to the main
// thread and counted at once as one change, so the owner change it causes
// later is not counted again.
//
// Threads: any; attach() on the Qt main thread.

#include <cstdint>
#include <memory>
#include <string>

class QCoreApplication;

namespace platform::pasteboard::x {

// True once attach() followed the clipboard of an xcb QGuiApplication.
bool active();
// Follows the application's clipboard (main thread). False when the
// application is not a QGuiApplication on xcb.
bool attach();
int64_t changeCount();
bool setString(const std::string& utf8);
bool readString(std::string* utf8);

}  // namespace platform::pasteboard::x

namespace platform::pasteboard {

// A QGuiApplication on Qt's xcb platform when DISPLAY names an X server that
// answers (checked first: a QGuiApplication ends with its X server), else a
// QCoreApplication. argc and argv must outlive the application.
std::unique_ptr<QCoreApplication> makeApplication(int& argc, char** argv);

}  // namespace platform::pasteboard
