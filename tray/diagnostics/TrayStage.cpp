#include "tray/diagnostics/TrayStage.h"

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

const QList<Scenario>& scenarios() {
    static const QList<Scenario> table;
    return table;
}

void apply(EngineHost&, Tray&, int) {}

void shoot(const Plan&, EngineHost&, Tray&, const UiProbe::Hooks&) {}

Picker::Picker(EngineHost& engineHost, Tray& tray, std::function<void()> openMenu, QObject* parent)
    : QObject(parent), mEngineHost(engineHost), mTray(tray), mOpenMenu(std::move(openMenu)) {}

QStringList Picker::names() const {
    return {};
}

QStringList Picker::notes() const {
    return {};
}

void Picker::pick(int) {}

void Picker::again() {}

}  // namespace TrayStage
