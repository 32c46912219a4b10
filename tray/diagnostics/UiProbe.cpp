#include "tray/diagnostics/UiProbe.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTimer>

#include <memory>

namespace UiProbe {

namespace {

std::function<QRect(QWindow*)> gPlacement;

}  // namespace

Plan planFrom(const QStringList& arguments) {
    Plan plan;
    for (const QString& a : arguments) {
        if (a == QLatin1String("--probe")) {
            plan.seconds = 8;
        } else if (a.startsWith(QLatin1String("--probe="))) {
            bool ok = false;
            const int n = a.mid(8).toInt(&ok);
            plan.seconds = ok && n > 0 ? n : 8;
        } else if (a.startsWith(QLatin1String("--probe-shots="))) {
            plan.shotsDir = a.mid(14);
        }
    }
    return plan;
}

QString usage() {
    return QStringLiteral(
        "  --probe[=SECONDS]  open the menu, trace it, report and exit; no user needed\n"
        "  --probe-shots=DIR  save what the window drew and what reached the screen\n");
}

void setPlacement(std::function<QRect(QWindow*)> placement) {
    gPlacement = std::move(placement);
}

QWindow* windowNamed(const QString&) {
    return nullptr;
}

void whenSettled(std::function<bool()>, Target, int, std::function<void()> then) {
    if (then) then();
}

void noteChanged() {}

void captureAll(const Plan&, const QString&, QWindow*) {}

void run(const Plan& plan, const Hooks& hooks) {
    if (plan.seconds <= 0) return;
    auto shared = std::make_shared<Hooks>(hooks);
    if (shared->onMenuStateChanged) {
        shared->onMenuStateChanged([shared](bool open) {
            QRect where;
            if (gPlacement && shared->menuWindow) where = gPlacement(shared->menuWindow());
            qInfo().noquote() << QStringLiteral("[probe] menu %1 at %2x%3+%4+%5")
                                     .arg(open ? QStringLiteral("open") : QStringLiteral("closed"))
                                     .arg(where.width())
                                     .arg(where.height())
                                     .arg(where.x())
                                     .arg(where.y());
        });
    }
    QTimer::singleShot(0, qApp, [shared] {
        if (shared->openMenu) shared->openMenu();
    });
    QTimer::singleShot(plan.seconds * 1000, qApp, [shared] {
        if (shared->closeMenu) shared->closeMenu();
        if (shared->quit) shared->quit();
    });
}

}  // namespace UiProbe
