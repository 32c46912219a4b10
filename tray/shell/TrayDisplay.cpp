#include "tray/shell/TrayDisplay.h"

#include "platform/power/Power.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QStandardPaths>
#include <QTextStream>
#include <QTimer>

namespace Tavro {
namespace {

// The user-initiated and latency-critical activity options.
constexpr uint64_t KActivityUserInitiated = 0x00FFFFFFull;
constexpr uint64_t KActivityLatencyCritical = 0xFF00000000ull;
constexpr const char* KWatchingReason = "sending the screen to a connected client";

platform::power::Activity gWatching = 0;
std::function<void(QFileDialog*)> gDialogHook;

}  // namespace

void setSaveDialogHook(std::function<void(QFileDialog*)> hook) {
    gDialogHook = std::move(hook);
}

bool saveTextWithDialog(const QString& content, const QString& suggestedName, const QString& title) {
    QFileDialog dialog(nullptr, title, QDir::homePath() + QStringLiteral("/Downloads/") + suggestedName,
                       QStringLiteral("Text Files (*.txt)"));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.selectFile(QDir::homePath() + QStringLiteral("/Downloads/") + suggestedName);
    if (gDialogHook) QTimer::singleShot(0, &dialog, [&dialog] { gDialogHook(&dialog); });
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
    const QString path = dialog.selectedFiles().constFirst();
    if (path.isEmpty()) return false;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) return false;
    QTextStream out(&file);
    out << content;
    out.flush();
    file.close();
    return file.error() == QFile::NoError;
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
    if (watching && gWatching == 0) {
        gWatching = platform::power::beginActivity(KActivityUserInitiated | KActivityLatencyCritical,
                                                   KWatchingReason);
    } else if (!watching && gWatching != 0) {
        platform::power::endActivity(gWatching);
        gWatching = 0;
    }
}

}  // namespace Tavro
