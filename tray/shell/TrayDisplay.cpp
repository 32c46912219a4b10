/*
 * Saves a text to a file the person picks, answers the display-driver questions with fixed values,
 * and holds a keep-awake activity while a client watches. A save runs within one call: the
 * Downloads folder is made if need be, the dialog runs modally, and the file is written, a failure
 * being both logged and shown in an alert. The two globals, the activity and the dialog hook, have
 * no lock, so calls belong on one thread.
 */
#include "tray/shell/TrayDisplay.h"

#include "platform/power/Power.h"
#include "platform/shell/Desktop.h"
#include "tray/shell/Diag.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTextStream>
#include <QTimer>

namespace Tavro {
namespace {

// The user-initiated and latency-critical activity options.
constexpr uint64_t KActivityUserInitiated = 0x00FFFFFFull;
constexpr uint64_t KActivityLatencyCritical = 0xFF00000000ull;
constexpr const char* KWatchingReason = "sending the screen to a connected client";

// The activity in force; 0 means none is held, which someoneIsWatching tests before it begins or
// ends one.
platform::power::Activity gWatching = 0;
std::function<void(QFileDialog*)> gDialogHook;

// The person's Downloads folder, made when their home has none (private to
// them, as macOS makes it), so that the dialog starts there and its
// suggested path can be written.
QString downloadsFolder() {
    const QString home = QDir::homePath();
    const QString folder = home + QStringLiteral("/Downloads");
    const QFileInfo info(folder);
    // A dangling link counts as missing, but is left as it is. A failed mkdir is only logged, and
    // the path is returned all the same.
    if (!info.exists() && !info.isSymLink() && QFileInfo(home).isDir() &&
        !QDir().mkdir(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        Diag::warn("tray") << QStringLiteral("could not make the folder %1").arg(folder);
    return folder;
}

// Tells the person that the chosen file was not written, where and why.
void reportUnsaved(const QString& path, const QString& reason) {
    Diag::warn("tray") << QStringLiteral("could not save %1: %2").arg(path, reason);
    platform::shell::Alert alert;
    alert.style = 0;
    alert.message = "The file couldn't be saved.";
    alert.informative =
        QStringLiteral("Orvane Mirror could not write \"%1\": %2.").arg(path, reason).toStdString();
    alert.buttons = {"OK"};
    platform::shell::runAlert(alert);
}

}  // namespace

void setSaveDialogHook(std::function<void(QFileDialog*)> hook) {
    gDialogHook = std::move(hook);
}

bool saveTextWithDialog(const QString& content, const QString& suggestedName, const QString& title) {
    const QString suggested = downloadsFolder() + QLatin1Char('/') + suggestedName;
    QFileDialog dialog(nullptr, title, suggested, QStringLiteral("Text Files (*.txt)"));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.selectFile(suggested);
    // The zero timer fires inside exec's event loop, so the hook meets a dialog that is already
    // running.
    if (gDialogHook) QTimer::singleShot(0, &dialog, [&dialog] { gDialogHook(&dialog); });
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
    const QString path = dialog.selectedFiles().constFirst();
    if (path.isEmpty()) return false;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        reportUnsaved(path, file.errorString());
        return false;
    }
    QTextStream out(&file);
    out << content;
    out.flush();
    file.close();
    // Buffered text may fail to reach the disk as late as the flush or the close, on a full disk
    // for instance, so the error is read after both.
    if (file.error() != QFile::NoError) {
        reportUnsaved(path, file.errorString());
        return false;
    }
    return true;
}

int displaySupport() {
    return 0;
}

bool displayDriverIsPackaged() {
    return false;
}

bool displayDriverIsStale() {
    return false;
}

void someoneIsWatching(bool watching) {
    // The calls true, true, false begin one activity and end one.
    if (watching && gWatching == 0) {
        gWatching = platform::power::beginActivity(KActivityUserInitiated | KActivityLatencyCritical,
                                                   KWatchingReason);
    } else if (!watching && gWatching != 0) {
        platform::power::endActivity(gWatching);
        gWatching = 0;
    }
}

}  // namespace Tavro
