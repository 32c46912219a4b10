#include "tray/diagnostics/TrayStage.h"

#include <QLoggingCategory>

namespace TrayStage {

Plan planFrom(const QStringList& arguments) {
    Plan plan;
    for (const QString& a : arguments) {
        if (a == QLatin1String("--stage")) plan.stage = true;
        if (a.startsWith(QLatin1String("--stage-shoot="))) {
            plan.stage = true;
            plan.shootDir = a.mid(14);
        }
    }
    return plan;
}

QString usage() {
    return QStringLiteral(
        "  --stage              the tray menu in every state, with no engine\n"
        "  --stage-shoot=DIR    walk them all and save a picture of each\n");
}

void shoot(const Plan& plan, QObject*, QObject*, const UiProbe::Hooks&) {
    if (plan.shootDir.isEmpty()) return;
    qWarning().noquote() << "[stage] picture walk is not available in this build; folder" << plan.shootDir
                         << "left empty";
}

Picker::Picker(QObject* engineHost, QObject* tray, std::function<void()> openMenu, QObject* parent)
    : QObject(parent), mEngineHost(engineHost), mTray(tray), mOpenMenu(std::move(openMenu)) {}

void Picker::openMenu() {
    if (mOpenMenu) mOpenMenu();
}

}  // namespace TrayStage
