#include "tray/model/StatusBannerHost.h"

#include "tray/shell/Diag.h"
#include "tray/shell/NativeHelper.h"

#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>

StatusBannerHost::StatusBannerHost(QQmlEngine* engine, Tray* tray, QObject* parent)
    : QObject(parent), mEngine(engine), mTray(tray) {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (app) {
        connect(app, &QGuiApplication::screenAdded, this, [this] { rebuild(); });
        connect(app, &QGuiApplication::screenRemoved, this, [this] { rebuild(); });
    }
    rebuild();
}

StatusBannerHost::~StatusBannerHost() {
    for (const QPointer<QQuickWindow>& w : std::as_const(mBanners)) {
        if (!w) continue;
        NativeHelper::hideStatusBanner(w);
        NativeHelper::releaseStatusBanner(w);
        delete w;
    }
}

void StatusBannerHost::rebuild() {
    QHash<QString, QScreen*> eligible;
    for (QScreen* screen : QGuiApplication::screens())
        if (NativeHelper::statusScreenEligible(screen))
            eligible.insert(NativeHelper::statusScreenIdentity(screen), screen);
    for (auto it = mBanners.begin(); it != mBanners.end();) {
        if (eligible.contains(it.key())) {
            ++it;
            continue;
        }
        if (QQuickWindow* w = it.value()) {
            NativeHelper::hideStatusBanner(w);
            NativeHelper::releaseStatusBanner(w);
            delete w;
        }
        it = mBanners.erase(it);
    }
    for (auto it = eligible.cbegin(); it != eligible.cend(); ++it) {
        if (mBanners.contains(it.key())) continue;
        auto* window = new QQuickWindow;
        window->setScreen(it.value());
        window->setColor(QColor(0x1e, 0x1f, 0x22));
        window->setOpacity(0.0);
        const QRect g = it.value()->geometry();
        const QRect rect(g.x() + (g.width() - KWidth) / 2, g.y() + KTopGap, KWidth, KHeight);
        window->setGeometry(rect);
        NativeHelper::styleStatusBanner(window);
        NativeHelper::placeStatusBanner(window, rect);
        mBanners.insert(it.key(), window);
    }
    update();
}

bool StatusBannerHost::wanted() const {
    return !mSuppressed && (mStreaming || mBackground);
}

int StatusBannerHost::shownCount() const {
    int n = 0;
    for (const QPointer<QQuickWindow>& w : mBanners)
        if (w && w->isVisible()) ++n;
    return n;
}

void StatusBannerHost::update() {
    const bool show = wanted();
    for (auto it = mBanners.cbegin(); it != mBanners.cend(); ++it) {
        QQuickWindow* w = it.value();
        if (!w || w->isVisible() == show) continue;
        if (show) {
            NativeHelper::showStatusBanner(w);
            NativeHelper::revealStatusBanner(w);
            Diag::info("banner") << QStringLiteral("shown on ") + it.key();
        } else {
            NativeHelper::hideStatusBanner(w);
            Diag::info("banner") << QStringLiteral("hidden on ") + it.key();
        }
    }
}

void StatusBannerHost::setSnapshot(bool streaming, bool background, quint64 resumeTarget, bool, bool, bool,
                                   bool) {
    mStreaming = streaming;
    mBackground = background;
    mResumeTarget = resumeTarget;
    update();
}

void StatusBannerHost::setSuppressed(bool suppressed) {
    if (suppressed == mSuppressed) return;
    mSuppressed = suppressed;
    update();
}

void StatusBannerHost::setResumeResult(quint64 sessionId, bool accepted) {
    Diag::info("banner")
        << QStringLiteral("resume %1 %2").arg(sessionId).arg(accepted ? "accepted" : "refused");
}

void StatusBannerHost::hideAndFence() {
    for (const QPointer<QQuickWindow>& w : std::as_const(mBanners))
        if (w && w->isVisible()) NativeHelper::hideStatusBanner(w);
    NativeHelper::statusBannerCompositorFence();
}
