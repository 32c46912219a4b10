#pragma once
// The tray's small display-side helpers beside the display codec (which is
// shared with the engine, shared/DisplayCodec): saving a text through the
// save dialog, the display-driver facts this system reports, and the
// keep-awake activity held while a client watches the screen.
//
// Threads: main thread.

#include <QString>

#include <functional>

class QFileDialog;

namespace Tavro {

// Shows the save dialog (title, starting at ~/Downloads/<suggested name>,
// filter "Text Files (*.txt)") and writes content to the chosen file. A
// home without a Downloads folder gets one (0700). False when the person
// cancels or the file cannot be written; the latter is also logged and
// shown in an alert that names the file and the reason.
bool saveTextWithDialog(const QString& content, const QString& suggestedName, const QString& title);
// Test hook: called with the dialog once it is shown (null: none).
void setSaveDialogHook(std::function<void(QFileDialog*)> hook);

int displaySupport();
bool displayDriverIsPackaged();
bool displayDriverIsStale();

// Holds one process activity (idle system sleep held off, display sleep
// not) while watching; repeated calls for the state in force do nothing.
void someoneIsWatching(bool watching);

}  // namespace Tavro
