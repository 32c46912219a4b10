// The Guide: the overlay that points at the status item after setup, its
// window's life and the status item's position checks behind it.
#include "tray/model/Tray.h"
#include "tray/shell/NativeHelper.h"
#include "tray/shell/UiTrace.h"

#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QTimer>
#include <QWindow>

#include <iostream>

namespace {

const char* const KGuideUrl = "qrc:/qml/Guide.qml";

}  // namespace

void Tray::styleGuide(QObject* window) {
    NativeHelper::styleGuide(qobject_cast<QWindow*>(window));
}

int Tray::getIconX() {
    return NativeHelper::iconXInGuide();
}

bool Tray::isIconSuspect() {
    return NativeHelper::isIconPositionSuspect();
}

// The item made anew has no picture yet: it gets the one its state shows.
void Tray::fixIconPosition() {
    NativeHelper::moveIconToVisibleArea();
    applyIconRule();
}

// The alert runs an event loop of its own until the person answers it. Run
// inside the Guide's QML handler that asks for it, that loop would also
// release the Guide (a click on the status item ends it) while the handler
// is still running, which QML cannot survive: the alert comes once the
// handler has returned.
void Tray::showIconHiddenAlert() {
    QTimer::singleShot(0, this, [] { NativeHelper::showIconHiddenAlert(); });
}

void Tray::hideGuide() {
    setGuideShow(false);
}

void Tray::setGuideShow(bool v) {
    if (v == mGuideShow) return;
    mGuideShow = v;
    emit guideShowChanged();
    if (v) {
        loadGuide();
        return;
    }
    deactivateIfNoWindow();
    NativeHelper::cleanupGuide();
    // A component still loading must not come back to a Guide that is gone.
    if (mGuideComponent) {
        mGuideComponent->disconnect(this);
        mGuideComponent->deleteLater();
    }
    if (mGuideWindow) mGuideWindow->deleteLater();
    mGuideComponent = nullptr;
    mGuideWindow = nullptr;
    if (mGuideFollowUp) {
        mGuideFollowUp = false;
        if (!mPreview) settleFirstRun();
    }
}

void Tray::loadGuide() {
    if (mGuideWindow || mGuideComponent || !mEngine) return;
    auto* component =
        new QQmlComponent(mEngine, QUrl(QString::fromLatin1(KGuideUrl)), QQmlComponent::Asynchronous);
    mGuideComponent = component;
    // Ready: the window is made in the root context and kept; failed: the
    // component is released. Either way it happens once.
    auto finish = [this, component] {
        if (component != mGuideComponent) return;
        if (component->isError()) {
            std::cerr << "[tray] ERROR: failed to load Guide.qml: "
                      << component->errorString().trimmed().toStdString() << std::endl;
            mGuideComponent = nullptr;
            component->deleteLater();
            return;
        }
        QObject* window = component->createWithInitialProperties(
            {{QStringLiteral("timeScale"), mGuideTimeScale}}, mEngine->rootContext());
        if (!window) {
            std::cerr << "[tray] ERROR: failed to create Guide window" << std::endl;
            mGuideComponent = nullptr;
            component->deleteLater();
            return;
        }
        window->setParent(this);
        window->setObjectName(QStringLiteral("guide"));
        mGuideWindow = window;
        if (auto* w = qobject_cast<QWindow*>(window)) UiTrace::watch(w, QStringLiteral("guide"));
    };
    if (component->isLoading()) {
        connect(component, &QQmlComponent::statusChanged, this,
                [component, finish](QQmlComponent::Status status) {
                    if (status == QQmlComponent::Loading) return;
                    component->disconnect();
                    finish();
                });
        return;
    }
    finish();
}
