#pragma once
// The tray staging tool: --stage shows the menu in every state with no
// engine, --stage-shoot=DIR walks them all and saves a picture of each.
//
// Threads: main thread.

#include "tray/diagnostics/UiProbe.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

namespace TrayStage {

struct Plan {
    bool stage = false;
    QString shootDir;
};

Plan planFrom(const QStringList& arguments);
QString usage();
// Nothing without a shoot folder.
void shoot(const Plan& plan, QObject* engineHost, QObject* tray, const UiProbe::Hooks& hooks);

// The stage window's picker ("stage" in QML): opens the menu in a state.
class Picker : public QObject {
    Q_OBJECT
public:
    Picker(QObject* engineHost, QObject* tray, std::function<void()> openMenu, QObject* parent);
    Q_INVOKABLE void openMenu();

private:
    QObject* mEngineHost;
    QObject* mTray;
    std::function<void()> mOpenMenu;
};

}  // namespace TrayStage
