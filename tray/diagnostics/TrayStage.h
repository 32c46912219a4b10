#pragma once
// The tray staging tool: --stage puts the menu into each of its prepared
// states with no engine, by feeding the tray the engine's own status lines,
// and opens a picker window; --stage-shoot=DIR walks them all, pictures and
// audits each and quits.
//
// Threads: main thread.

#include "tray/diagnostics/UiProbe.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class EngineHost;
class Tray;

namespace TrayStage {

struct Plan {
    bool stage = false;  // staging mode: the engine is not started
    QString shootDir;    // empty: the picker window instead of the walk
};

// One staged state.
struct Scenario {
    QString title;
    QString note;
    QStringList lines;                   // injected after the reset lines
    std::function<void(Tray&)> staging;  // may be empty
    bool showsOwnWindow = false;
};

Plan planFrom(const QStringList& arguments);
QString usage();
// The table, built once on first use, in picker and walk order.
const QList<Scenario>& scenarios();
// The picture-name part of a title: lower case, every run of characters
// other than a-z and 0-9 turned into one "-".
QString slug(const QString& title);
// The lines injected before every scenario's own: no clients, the USB state
// without a fault, the microphone idle.
QStringList resetLines();
// Stages one scenario; an index out of range does nothing.
void apply(EngineHost& engineHost, Tray& tray, int index);
// The automatic walk; nothing without `stage` and a shoot folder.
void shoot(const Plan& plan, EngineHost& engineHost, Tray& tray, const UiProbe::Hooks& hooks);

// The picker window's model ("stage" in QML).
class Picker : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList names READ names CONSTANT)
    Q_PROPERTY(QStringList notes READ notes CONSTANT)
    Q_PROPERTY(int current READ current NOTIFY currentChanged)
public:
    Picker(EngineHost& engineHost, Tray& tray, std::function<void()> openMenu, QObject* parent = nullptr);
    QStringList names() const;
    QStringList notes() const;
    int current() const { return mCurrent; }
    Q_INVOKABLE void pick(int index);
    Q_INVOKABLE void again();

signals:
    void currentChanged();

private:
    EngineHost& mEngineHost;
    Tray& mTray;
    std::function<void()> mOpenMenu;
    qint32 mCurrent = -1;
};

}  // namespace TrayStage
