#include "tray/diagnostics/UiProbe.h"

#include "shared/MacPermissions.h"
#include "tray/diagnostics/SkinAudit.h"
#include "tray/shell/Diag.h"
#include "tray/shell/UiTrace.h"

#include <QColorSpace>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QQuickWindow>
#include <QScreen>
#include <QSet>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace UiProbe {

namespace {

constexpr char KTag[] = "probe";
constexpr int KDefaultSeconds = 8;
// Share of the pixels (in percent) above which one colour makes a picture flat.
constexpr qint64 KFlatPercent = 80;
// The histogram key of a colour whose channels keep their top five bits.
constexpr int KHistogramBins = 1 << 15;
constexpr int KTopColours = 4;

std::function<QRect(QWindow*)> gPlacement;

// Where a window is on the screen: the placement function's answer, or the
// window's own geometry when there is none or it is invalid.
QRect placed(QWindow* window) {
    if (gPlacement) {
        const QRect r = gPlacement(window);
        if (r.isValid()) return r;
    }
    return window->geometry();
}

QString bit(bool value) {
    return value ? QStringLiteral("1") : QStringLiteral("0");
}

// One pending settle wait. Lives from whenSettled until its end, then
// deletes itself later; installed as an application-wide event filter that
// never consumes an event.
class Settler : public QObject {
public:
    Settler(std::function<bool()> ready, Target target, std::function<void()> then)
        : mReady(std::move(ready)), mTarget(std::move(target)), mThen(std::move(then)) {
        mDeadline.setSingleShot(true);
        mPoll.setInterval(KSettlePollMs);
        connect(&mPoll, &QTimer::timeout, this, [this] { check(); });
    }

    static QSet<Settler*>& live() {
        static QSet<Settler*> settlers;
        return settlers;
    }

    void start(int timeoutMs) {
        live().insert(this);
        qApp->installEventFilter(this);
        connect(&mDeadline, &QTimer::timeout, this, [this, timeoutMs] {
            if (mDone) return;
            Diag::warn(KTag) << QStringLiteral("gave up waiting after %1ms").arg(timeoutMs);
            end();
        });
        mDeadline.start(timeoutMs);
        mPoll.start();
        check();
    }

    void check() {
        if (mDone || mSyncing) return;
        const bool r = !mReady || mReady();
        QWindow* w = mTarget.window ? mTarget.window() : nullptr;
        const bool visible = w && w->isVisible();
        const bool exposed = w && w->isExposed();
        const QString status = QStringLiteral("ready=%1 window=%2 visible=%3 exposed=%4 shown=%5")
                                   .arg(bit(r), bit(w != nullptr), bit(visible), bit(exposed), bit(mShown));
        if (status != mLastStatus) {
            mLastStatus = status;
            Diag::info(KTag) << QStringLiteral("waiting ") + status;
        }
        if (!r) return;
        if (!w) return end();
        if (!visible || !exposed) return;
        auto* quick = qobject_cast<QQuickWindow*>(w);
        if (!quick) return end();
        if (mTarget.shellComposed) {
            // Inside the native menu the window's own frames say nothing
            // about the screen: it is there once its scene graph runs and
            // the menu panel shows its whole height.
            if (quick->isSceneGraphInitialized() && placed(w).height() >= w->height()) end();
            return;
        }
        if (mShown) {
            // The frame counts once the window system has caught up and the
            // frame has stayed one poll interval: a window manager that
            // resized, re-framed or restacked the window meanwhile has
            // cleared it, and the exposure that follows asks for another.
            // Events delivered by the sync may end this wait and delete it.
            const QPointer<Settler> self(this);
            mSyncing = true;
            QGuiApplication::sync();
            if (!self) return;
            mSyncing = false;
            if (mDone) return;
            if (mShown && mShownClock.elapsed() >= KSettlePollMs) return end();
            if (mShown) return;
        }
        if (!mFramedWindows.contains(w)) {
            mFramedWindows.insert(w);
            // frameSwapped comes from the render thread where one exists;
            // the connection queues it to this object on the main thread.
            connect(quick, &QQuickWindow::frameSwapped, this, [this] {
                mShown = true;
                mShownClock.start();
                check();
            });
        }
        // update(), not requestUpdate(): only a scheduled render swaps and
        // reports a frame.
        quick->update();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
            case QEvent::Show:
            case QEvent::Hide:
            case QEvent::Expose:
            case QEvent::PlatformSurface:
                if (mDone || !watched->isWindowType()) break;
                forgetFrameOf(watched, event->type());
                QTimer::singleShot(0, this, [this] { check(); });
                break;
            case QEvent::Resize:
                if (!mDone && watched->isWindowType()) forgetFrameOf(watched, event->type());
                break;
            default:
                break;
        }
        return false;
    }

private:
    // A window exposed anew (mapped into a window manager's frame,
    // uncovered) or resized by the window manager has lost what it drew on
    // the screen: only a frame swapped after that counts.
    void forgetFrameOf(QObject* watched, QEvent::Type type) {
        if ((type == QEvent::Expose || type == QEvent::Resize) && mTarget.window &&
            watched == mTarget.window())
            mShown = false;
    }

    void end() {
        if (mDone) return;
        mDone = true;
        mDeadline.stop();
        mPoll.stop();
        live().remove(this);
        qApp->removeEventFilter(this);
        deleteLater();
        const std::function<void()> then = std::move(mThen);
        if (then) then();
    }

    std::function<bool()> mReady;
    Target mTarget;
    std::function<void()> mThen;
    QSet<QWindow*> mFramedWindows;
    QTimer mDeadline;
    QTimer mPoll;
    bool mShown = false;
    QString mLastStatus;
    bool mDone = false;
    bool mSyncing = false;      // inside the window-system sync of a check
    QElapsedTimer mShownClock;  // since the last swapped frame
};

// Analyses, logs and (with a folder) saves one picture of the given kind.
void report(const Plan& plan, const QString& name, const QString& kind, const QImage& picture) {
    if (picture.isNull()) {
        Diag::warn(KTag) << kind + QStringLiteral(" grab produced nothing");
        return;
    }
    Diag::info(KTag) << statsLine(kind, picture.size(), analyse(picture));
    if (plan.shotsDir.isEmpty()) return;
    const QString path = QDir(plan.shotsDir).filePath(QStringLiteral("%1-%2.png").arg(name, kind));
    if (picture.save(path, "PNG"))
        Diag::info(KTag) << QStringLiteral("wrote ") + path;
    else
        Diag::warn(KTag) << QStringLiteral("could not write ") + path;
}

// The screen picture cut to the window: its placement (or geometry) scaled
// from points to the picture's pixels; the whole picture when the cut falls
// outside it.
QImage cutToWindow(const QImage& screenImage, QWindow* window, const QScreen* screen) {
    const QRect area = screen ? screen->geometry() : QRect(QPoint(0, 0), screenImage.size());
    const QRect cut = screenCut(placed(window), area, screenImage.size());
    return cut == screenImage.rect() ? screenImage : screenImage.copy(cut);
}

const SkinAudit::Plan& auditPlan() {
    static const SkinAudit::Plan plan = SkinAudit::planFrom(QCoreApplication::arguments());
    return plan;
}

void captureOne(const Plan& plan, const QString& name, QWindow* window, const QImage& screenImage,
                const QScreen* screen) {
    auto* quick = qobject_cast<QQuickWindow*>(window);
    const bool visible = window && window->isVisible();
    QImage windowImage;
    if (quick) {
        if (!visible) {
            Diag::warn(KTag) << name + QStringLiteral(" window grab skipped: not visible");
        } else {
            windowImage = quick->grabWindow();
            if (windowImage.isNull())
                Diag::warn(KTag) << name + QStringLiteral(" window grab produced nothing");
            else
                report(plan, name, QStringLiteral("window"), windowImage);
        }
    }
    QImage screenPicture = screenImage;
    if (visible && !screenPicture.isNull()) screenPicture = cutToWindow(screenImage, window, screen);
    report(plan, name, QStringLiteral("screen"), screenPicture);
    SkinAudit::inspect(quick, windowImage, screenPicture, name, auditPlan());
}

// The script's shared state: freed with the last step closure.
struct Script {
    struct Step {
        QString name;
        std::function<void()> action;
        std::function<bool()> ready;
        std::function<QWindow*()> window;
        bool shellComposed = false;
    };
    Plan plan;
    Hooks hooks;
    std::vector<Step> steps;
    size_t next = 0;
};

void runNext(const std::shared_ptr<Script>& script) {
    if (script->next >= script->steps.size()) {
        UiTrace::logSummary();
        Diag::info(KTag) << QStringLiteral("scripted run complete, loopDetected=") +
                                bit(UiTrace::loopDetected());
        if (script->hooks.quit) script->hooks.quit();
        return;
    }
    const Script::Step& step = script->steps[script->next++];
    if (step.action) step.action();
    const size_t index = script->next - 1;
    whenSettled(step.ready, Target{step.window, step.shellComposed}, script->plan.seconds * 1000,
                [script, index] {
                    const Script::Step& done = script->steps[index];
                    if (!done.name.isEmpty())
                        captureAll(script->plan, done.name, done.window ? done.window() : nullptr);
                    runNext(script);
                });
}

}  // namespace

ImageStats analyse(const QImage& picture) {
    ImageStats stats;
    if (picture.isNull()) return stats;
    // Sampled first (nearest pixel, so the order changes nothing and a
    // large picture is converted at its sampled size), then made 32-bit RGB.
    QImage image = picture;
    if (image.width() > KAnalysisSide || image.height() > KAnalysisSide)
        image = image.scaled(KAnalysisSide, KAnalysisSide, Qt::KeepAspectRatio, Qt::FastTransformation);
    image = image.convertToFormat(QImage::Format_RGB32);
    std::vector<quint32> bins(KHistogramBins, 0);
    quint64 sumR = 0, sumG = 0, sumB = 0;
    const int w = image.width();
    for (int y = 0; y < image.height(); ++y) {
        const QRgb* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < w; ++x) {
            const QRgb p = row[x];
            const quint32 r = qRed(p), g = qGreen(p), b = qBlue(p);
            sumR += r;
            sumG += g;
            sumB += b;
            ++bins[((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3)];
        }
    }
    stats.samples = qint64(w) * image.height();
    if (stats.samples == 0) return stats;
    stats.meanLuma =
        (0.2126 * double(sumR) + 0.7152 * double(sumG) + 0.0722 * double(sumB)) / double(stats.samples);
    // The four largest bins in one pass, kept sorted by count.
    std::array<std::pair<quint32, int>, KTopColours> top{};
    for (int key = 0; key < KHistogramBins; ++key) {
        const quint32 count = bins[size_t(key)];
        if (count <= top.back().first) continue;
        int at = KTopColours - 1;
        while (at > 0 && top[size_t(at - 1)].first < count) {
            top[size_t(at)] = top[size_t(at - 1)];
            --at;
        }
        top[size_t(at)] = {count, key};
    }
    for (const auto& [count, key] : top) {
        if (count == 0) break;
        const QRgb colour = qRgb((key >> 10) << 3, ((key >> 5) & 31) << 3, (key & 31) << 3);
        stats.colours.append({colour, qint64(count)});
    }
    return stats;
}

QRect screenCut(const QRect& window, const QRect& screen, QSize picture) {
    const double s = std::max(1.0, screen.width() > 0 ? double(picture.width()) / screen.width() : 1.0);
    const QRect cut = QRect(int((window.x() - screen.x()) * s), int((window.y() - screen.y()) * s),
                            int(window.width() * s), int(window.height() * s))
                          .intersected(QRect(QPoint(0, 0), picture));
    return cut.isEmpty() ? QRect(QPoint(0, 0), picture) : cut;
}

QString statsLine(const QString& kind, QSize size, const ImageStats& stats) {
    QStringList entries;
    for (const auto& [colour, count] : stats.colours) {
        const double share = stats.samples > 0 ? 100.0 * double(count) / double(stats.samples) : 0.0;
        entries << QStringLiteral("#%1:%2%").arg(
            QStringLiteral("%1").arg(colour & 0xffffff, 6, 16, QLatin1Char('0')),
            QString::number(share, 'f', 1));
    }
    QString line = QStringLiteral("%1 %2x%3 meanLuma=%4 colours=%5")
                       .arg(kind)
                       .arg(size.width())
                       .arg(size.height())
                       .arg(QString::number(stats.meanLuma, 'f', 1), entries.join(QLatin1Char(' ')));
    if (!stats.colours.isEmpty() && stats.colours.first().second * 100 >= KFlatPercent * stats.samples)
        line += QStringLiteral(" FLAT (one colour dominates: nothing was drawn on top)");
    return line;
}

Plan planFrom(const QStringList& arguments) {
    Plan plan;
    for (const QString& a : arguments) {
        if (a == QLatin1String("--probe")) {
            plan.seconds = KDefaultSeconds;
        } else if (a.startsWith(QLatin1String("--probe="))) {
            bool ok = false;
            const int n = a.mid(8).toInt(&ok);
            plan.seconds = ok && n > 0 ? n : KDefaultSeconds;
        } else if (a.startsWith(QLatin1String("--probe-shots="))) {
            plan.shotsDir = a.mid(14);
        }
    }
    if (plan.seconds > 0 && !plan.shotsDir.isEmpty()) QDir().mkpath(plan.shotsDir);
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

QWindow* windowNamed(const QString& name) {
    const QWindowList windows = QGuiApplication::topLevelWindows();
    for (QWindow* w : windows)
        if (w->objectName() == name) return w;
    return nullptr;
}

void whenSettled(std::function<bool()> ready, Target target, int timeoutMs, std::function<void()> then) {
    auto* settler = new Settler(std::move(ready), std::move(target), std::move(then));
    settler->start(timeoutMs);
}

void noteChanged() {
    const QSet<Settler*> copy = Settler::live();
    for (Settler* s : copy)
        if (Settler::live().contains(s)) s->check();
}

void captureAll(const Plan& plan, const QString& name, QWindow* window) {
    QScreen* screen = window && window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    QImage screenImage;
    if (Tavro::MacPermissions::captureGranted()) {
        if (screen) screenImage = screen->grabWindow(0).toImage();
        QColorSpace space = screenImage.colorSpace();
        if (space.isValid()) {
            space.setDescription(space.description());
            screenImage.setColorSpace(space);
        }
    } else {
        static bool told = false;
        if (!told) {
            told = true;
            Diag::info(KTag) << QStringLiteral("no Screen Recording grant: window pictures only");
        }
    }
    captureOne(plan, name, window, screenImage, screen);
    const QWindowList windows = QGuiApplication::topLevelWindows();
    for (QWindow* other : windows) {
        if (other == window || !other->isVisible() || !qobject_cast<QQuickWindow*>(other)) continue;
        const QString suffix = other->objectName().isEmpty() ? QStringLiteral("window") : other->objectName();
        captureOne(plan, name + QLatin1Char('-') + suffix, other, screenImage, screen);
    }
}

void run(const Plan& plan, const Hooks& hooks) {
    if (plan.seconds < 1) return;
    auto script = std::make_shared<Script>();
    script->plan = plan;
    script->hooks = hooks;
    Diag::info(KTag) << QStringLiteral("scripted run, up to %1s a window").arg(plan.seconds) +
                            (plan.shotsDir.isEmpty() ? QString()
                                                     : QStringLiteral(", shots in ") + plan.shotsDir);

    // The predicates read the hooks through a pointer that lives as long as
    // the script's closures.
    const std::shared_ptr<const Hooks> h = std::make_shared<const Hooks>(hooks);
    auto menuUp = [h] {
        if (h->menuIsOpen) return h->menuIsOpen();
        QWindow* w = h->menuWindow ? h->menuWindow() : nullptr;
        return w && w->isVisible();
    };
    auto menuDown = [menuUp] { return !menuUp(); };
    auto advanced = [] { return windowNamed(QStringLiteral("advanced")); };
    auto advancedUp = [advanced] {
        QWindow* w = advanced();
        return w && w->isVisible();
    };
    auto advancedDown = [advancedUp] { return !advancedUp(); };
    auto menuWindow = [h]() -> QWindow* { return h->menuWindow ? h->menuWindow() : nullptr; };
    auto traced = [](const char* subject, const char* verb, std::function<void()> then) {
        return [subject, verb, then] {
            UiTrace::act(QString::fromLatin1(subject), verb, QStringLiteral("probe script"));
            if (then) then();
        };
    };
    auto call = [](const std::function<void()>& f) {
        return [f] {
            if (f) f();
        };
    };
    auto showAdvanced = [h](bool show) {
        return [h, show] {
            if (h->setAdvancedShown) h->setAdvancedShown(show);
        };
    };
    const bool shell = hooks.menuComposedByShell;
    script->steps = {
        {QStringLiteral("01-menu-open"), traced("menu", "open", call(hooks.openMenu)), menuUp, menuWindow,
         shell},
        {QString(), traced("menu", "close", call(hooks.closeMenu)), menuDown, nullptr, false},
        {QStringLiteral("02-menu-reopen"), traced("menu", "reopen", call(hooks.openMenu)), menuUp, menuWindow,
         shell},
        {QString(), call(hooks.closeMenu), menuDown, nullptr, false},
        {QStringLiteral("03-advanced"), traced("advanced", "open", showAdvanced(true)), advancedUp, advanced,
         false},
        {QString(), showAdvanced(false), advancedDown, nullptr, false},
    };
    if (hooks.onMenuStateChanged) hooks.onMenuStateChanged([](bool) { noteChanged(); });
    runNext(script);
}

}  // namespace UiProbe
