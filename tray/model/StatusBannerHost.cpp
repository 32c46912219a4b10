/*
 * Keeps a banner window on the eligible screens while a session is in the background, with a
 * prompt that can offer to resume or wake. setSnapshot takes in the engine's state and derives
 * from it the occupancy, which together with the dismissed, suppressed and fenced flags decides
 * whether banners show, and the prompt with its resume phase. Screen changes, or a show without
 * windows, start a short timer that leads to rebuild, which keeps the windows that still fit and
 * creates the rest from QML. A window is shown first and revealed once it has swapped a frame.
 */
#include "tray/model/StatusBannerHost.h"

#include "tray/model/TrayPlacement.h"
#include "tray/shell/Diag.h"
#include "tray/shell/NativeHelper.h"

#include <QColor>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLocale>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>

#include <algorithm>

namespace {

constexpr const char* KTag = "banner";
// Window property that records whether the window was revealed since it was last shown. Showing
// and hiding reset it, so the next swapped frame reveals the window again.
constexpr const char* KRevealed = "vyStatusBannerRevealed";
constexpr int KDumpValueLimit = 60;

const QString KResume = QStringLiteral("Resume Mirror");
const QString KWake = QStringLiteral("Wake KX-3");

QString flag(bool value) {
    return value ? QStringLiteral("1") : QStringLiteral("0");
}

QString real(double value) {
    // Gives the shortest text that reads back as the same double, so 0.1 is printed as 0.1.
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

bool windowShown(const QPointer<QQuickWindow>& window) {
    return window && window->isVisible();
}

}  // namespace

StatusBannerHost::StatusBannerHost(QQmlEngine* engine, Tray* tray, QObject* parent)
    : QObject(parent), mEngine(engine), mTray(tray) {
    // Starting a running timer again restarts it, so a burst of screen signals leads to one
    // rebuild after the last of them.
    mRebuildTimer.setSingleShot(true);
    mRebuildTimer.setInterval(KRebuildDelayMs);
    connect(&mRebuildTimer, &QTimer::timeout, this, &StatusBannerHost::rebuild);
    mResumeDeadline.setSingleShot(true);
    mResumeDeadline.setInterval(KResumeDeadlineMs);
    connect(&mResumeDeadline, &QTimer::timeout, this, &StatusBannerHost::deadlineExpired);
    if (mEngine) {
        // createReplica calls create without waiting for a component that is still loading, hence
        // the synchronous mode. An error is only logged here; createReplica checks for it again
        // and then makes no window.
        mComponent = new QQmlComponent(mEngine, QUrl(QStringLiteral("qrc:/qml/StatusBanner.qml")),
                                       QQmlComponent::PreferSynchronous, this);
        if (mComponent->isError())
            Diag::error(KTag) << QStringLiteral("component: ") + mComponent->errorString();
    }
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app) return;
    // screenAdded is not emitted for screens that already exist, so these have to be connected by
    // hand.
    for (QScreen* screen : QGuiApplication::screens())
        watchScreen(screen);
    connect(app, &QGuiApplication::screenAdded, this, [this](QScreen* screen) {
        watchScreen(screen);
        scheduleRebuild();
    });
    connect(app, &QGuiApplication::screenRemoved, this, &StatusBannerHost::scheduleRebuild);
}

StatusBannerHost::~StatusBannerHost() {
    // The windows are Qt children and would be deleted anyway, but only clear hides and releases
    // them through NativeHelper first.
    clear();
}

void StatusBannerHost::watchScreen(QScreen* screen) {
    connect(screen, &QScreen::geometryChanged, this, &StatusBannerHost::scheduleRebuild);
    connect(screen, &QScreen::availableGeometryChanged, this, &StatusBannerHost::scheduleRebuild);
    connect(screen, &QScreen::logicalDotsPerInchChanged, this, &StatusBannerHost::scheduleRebuild);
}

// ---- prompt ----

bool StatusBannerHost::actionAvailable() const {
    // True in exactly the cases where prompt shows a button, so the two must be changed together.
    return mPromptAsleep ? (mPromptCanWake && !mPromptLocked) : !mPromptLocked;
}

StatusBannerHost::Prompt StatusBannerHost::prompt() const {
    Prompt p;
    // While a resume is pending or the target is unreachable, the button stays visible but
    // disabled.
    const bool enabled = mPromptReachable && mResumePhase != Pending;
    // Sleep is tested before the lock, so a device that is both asleep and locked gets the power
    // button text and no action.
    if (mPromptAsleep && mPromptCanWake && !mPromptLocked) {
        // Indexed by mResumePhase: the order of the texts must match the enum's values, and a new
        // phase needs an entry in both arrays.
        static const QString KTexts[] = {QStringLiteral("KX-3 is asleep"), QStringLiteral("Waking KX-3…"),
                                         QStringLiteral("Press the power button on your KX-3")};
        p = {KTexts[mResumePhase], KWake, true, enabled};
    } else if (mPromptAsleep) {
        p = {QStringLiteral("KX-3 is asleep. Press its power button"), QString(), false, false};
    } else if (mPromptLocked) {
        p = {QStringLiteral("KX-3 is locked. Unlock it to resume"), QString(), false, false};
    } else {
        static const QString KTexts[] = {QStringLiteral("KX-3 currently using another app"),
                                         QStringLiteral("Opening Mirror on KX-3…"),
                                         QStringLiteral("Open Orvane Mirror on your KX-3")};
        p = {KTexts[mResumePhase], KResume, true, enabled};
    }
    return p;
}

QString StatusBannerHost::message() const {
    return prompt().message;
}
QString StatusBannerHost::actionLabel() const {
    return prompt().actionLabel;
}
bool StatusBannerHost::actionVisible() const {
    return prompt().actionVisible;
}
bool StatusBannerHost::buttonEnabled() const {
    return prompt().buttonEnabled;
}

// Callers take prompt() before they touch any member and pass it here afterwards. One signal
// covers the message, the label and both button flags, and none is sent when the visible result is
// the same.
void StatusBannerHost::emitIfChanged(const Prompt& before) {
    if (!(prompt() == before)) emit promptChanged();
}

bool StatusBannerHost::shouldShow() const {
    return mOccupied && !mDismissed && !mSuppressed && !mFenced;
}

// ---- the engine's side ----

void StatusBannerHost::setSnapshot(bool streaming, bool background, quint64 resumeTarget, bool reachable,
                                   bool asleep, bool canWake, bool locked) {
    // Target 0 stands for no session, so it counts as unreachable whatever the engine says.
    const bool effective = reachable && resumeTarget != 0;
    const bool changed = streaming != mLastStreaming || background != mLastBackground ||
                         resumeTarget != mLastTarget || effective != mLastReachable ||
                         asleep != mLastAsleep || locked != mLastLocked;

    if (background && !streaming) {
        // A new occupancy starts when the session enters the background or the target changes, and
        // only that brings a dismissed banner back. If it was dismissed for target 7, further
        // snapshots with 7 leave it dismissed, while one with 8 clears the flag.
        if (!mOccupied || resumeTarget != mOccupancyTarget) {
            mOccupied = true;
            mOccupancyTarget = resumeTarget;
            ++mOccupancySerial;
            mDismissed = false;
        }
    } else {
        mOccupied = false;
        mDismissed = false;
        mOccupancyTarget = 0;
    }

    mLastTarget = resumeTarget;
    mLastStreaming = streaming;
    mLastBackground = background;
    mLastReachable = effective;
    mLastAsleep = asleep;
    mLastLocked = locked;
    // Also lifts the fence set by hideAndFence, as soon as a snapshot without streaming arrives.
    mFenced = streaming;

    if (changed)
        Diag::info(KTag) << QStringLiteral(
                                "snapshot stream=%1 background=%2 target=%3 reachable=%4 asleep=%5 "
                                "wake=%6 locked=%7 suppressed=%8 dismissed=%9")
                                .arg(flag(streaming), flag(background), QString::number(resumeTarget),
                                     flag(effective), flag(asleep), flag(canWake), flag(locked),
                                     flag(mSuppressed), flag(mDismissed));

    const Prompt before = prompt();
    if (mOccupied) {
        // For the same target a Pending phase survives a change from asleep to awake, while a
        // Failed one is cleared by it, since its text no longer fits. The comparison needs the old
        // prompt fields, so it must run before they are overwritten below.
        if (resumeTarget == mPromptTarget) {
            if (locked || !effective)
                mResumePhase = Idle;
            else if (mResumePhase == Failed && (asleep != mPromptAsleep || locked != mPromptLocked))
                mResumePhase = Idle;
        } else {
            // The phase belonged to a request for the former target.
            mResumePhase = Idle;
        }
        mPromptTarget = resumeTarget;
        mPromptReachable = effective;
        mPromptAsleep = asleep;
        mPromptCanWake = canWake;
        mPromptLocked = locked;
    } else {
        mPromptTarget = 0;
        mPromptReachable = mPromptAsleep = mPromptCanWake = mPromptLocked = false;
        mResumePhase = Idle;
    }
    if (mResumePhase != Pending) mResumeDeadline.stop();
    emitIfChanged(before);

    // Out of the background the windows are destroyed. A session that streams while still in the
    // background only has them hidden, so they can come back without a rebuild.
    if (!background) {
        mRebuildTimer.stop();
        clear();
    } else {
        afterShowChange();
    }
}

// What a change of the show decision does while a session is in the
// background: hide, show the replicas there are, or build them shortly.
void StatusBannerHost::afterShowChange() {
    if (!shouldShow()) {
        mRebuildTimer.stop();
        hideReplicas();
    } else if (!mReplicas.isEmpty()) {
        showReplicas();
    } else {
        mRebuildTimer.start();
    }
}

void StatusBannerHost::setSuppressed(bool suppressed) {
    if (mSuppressed == suppressed) return;
    mSuppressed = suppressed;
    afterShowChange();
}

void StatusBannerHost::requestResume() {
    // The target of the last snapshot is the one sent, so with none there is nothing to ask for.
    if (mLastTarget == 0) return;
    const Prompt before = prompt();
    const bool send = actionAvailable() && mPromptReachable && mResumePhase != Pending;
    if (send) mResumePhase = Pending;
    if (mResumePhase != Pending) mResumeDeadline.stop();
    emitIfChanged(before);
    if (!send) return;
    // The phase is set and the deadline runs before the signal goes out, so a receiver that
    // answers at once through setResumeResult finds a pending request and can stop the timer.
    mResumeDeadline.start();
    Diag::info(KTag) << QStringLiteral("resume requested target=%1 asleep=%2")
                            .arg(QString::number(mLastTarget), flag(mLastAsleep));
    emit resumeRequested(mLastTarget);
}

// A refusal for another session is ignored, as the target may have changed since the request.
// Acceptance leaves the phase pending and the deadline running, so if no stream follows,
// deadlineExpired still turns it into Failed.
void StatusBannerHost::setResumeResult(quint64 sessionId, bool accepted) {
    // An accepted resume is followed by a stream arm, which fences the banners.
    if (accepted || sessionId != mLastTarget) return;
    const Prompt before = prompt();
    // Only a pending request can fail; a late refusal must not bring up the failure text after a
    // snapshot has reset the phase to Idle.
    if (mResumePhase == Pending) mResumePhase = Failed;
    mResumeDeadline.stop();
    emitIfChanged(before);
}

void StatusBannerHost::deadlineExpired() {
    const Prompt before = prompt();
    if (mResumePhase == Pending) {
        mResumePhase = Failed;
        Diag::info(KTag) << QStringLiteral("resume missed its deadline target=%1").arg(mLastTarget);
    }
    mResumeDeadline.stop();
    emitIfChanged(before);
}

void StatusBannerHost::requestDismiss() {
    if (!mOccupied || mDismissed) return;
    mDismissed = true;
    Diag::info(KTag) << QStringLiteral("dismissed occupancy %1 target=%2")
                            .arg(QString::number(mOccupancySerial), QString::number(mOccupancyTarget));
    // A rebuild that is already due must not run for a dismissed banner. The windows are kept and
    // only hidden, ready for the next occupancy.
    mRebuildTimer.stop();
    hideReplicas();
}

void StatusBannerHost::hideAndFence() {
    // Set before the windows are hidden, so that a frame delivered later cannot reveal one:
    // revealed returns early while shouldShow is false.
    mFenced = true;
    mRebuildTimer.stop();
    hideReplicas();
    NativeHelper::statusBannerCompositorFence();
}

// ---- replicas ----

int StatusBannerHost::shownCount() const {
    int n = 0;
    for (const Replica& r : mReplicas)
        n += windowShown(r.window) ? 1 : 0;
    return n;
}

void StatusBannerHost::scheduleRebuild() {
    if (shouldShow()) {
        mRebuildTimer.start();
    } else {
        // While the banners are hidden, a screen change destroys them. afterShowChange would
        // otherwise show leftover windows as they are, with a size and place computed for the old
        // screen.
        mRebuildTimer.stop();
        clear();
    }
}

void StatusBannerHost::showReplicas() {
    for (const Replica& r : std::as_const(mReplicas)) {
        // Visible windows are left alone, because resetting their flag would make the next frame
        // reveal them again.
        if (!r.window || r.window->isVisible()) continue;
        r.window->setProperty(KRevealed, false);
        NativeHelper::showStatusBanner(r.window);
    }
}

void StatusBannerHost::hideReplicas() {
    for (const Replica& r : std::as_const(mReplicas)) {
        if (!r.window) continue;
        r.window->setProperty(KRevealed, false);
        NativeHelper::hideStatusBanner(r.window);
    }
}

void StatusBannerHost::rebuild() {
    // The show decision may have changed between the start of the timer and now.
    if (!shouldShow()) {
        hideReplicas();
        return;
    }
    QList<Replica> old;
    // The current windows move to old, and those that still fit are taken back out of it one by
    // one. Whatever is left there at the end has lost its screen or no longer matches it, and is
    // destroyed.
    old.swap(mReplicas);
    const int before = int(old.size());
    QStringList handled;
    for (QScreen* screen : QGuiApplication::screens()) {
        if (!NativeHelper::statusScreenEligible(screen)) {
            Diag::info(KTag) << QStringLiteral("skip screen ") + screen->name();
            continue;
        }
        const QString identity = NativeHelper::statusScreenIdentity(screen);
        // Screens that report the same identity share one banner, and the first one listed gets
        // it.
        if (identity.isEmpty() || handled.contains(identity)) continue;
        handled << identity;
        const QRect room = TrayPlacement::roomOn(screen);
        const double ratio = screen->devicePixelRatio();
        // A window is placed once, in createReplica, from the room and the ratio of that moment.
        // If either has changed, the window is not moved but replaced.
        auto kept = std::find_if(old.begin(), old.end(), [&](const Replica& r) {
            return r.window && r.identity == identity && r.screen && r.screen == screen && r.room == room &&
                   qFuzzyCompare(r.devicePixelRatio, ratio);
        });
        Replica replica;
        if (kept != old.end()) {
            replica = *kept;
            // Taken out of old so that the loop below does not destroy a window still in use.
            old.erase(kept);
            if (replica.window && !replica.window->isVisible()) {
                replica.window->setProperty(KRevealed, false);
                NativeHelper::showStatusBanner(replica.window);
            }
        } else {
            replica = createReplica(screen, identity);
        }
        // A replica that could not be created is left out, so a later rebuild tries that screen
        // again.
        if (replica.window) mReplicas << replica;
    }
    for (Replica& r : old)
        destroyReplica(r);
    if (mReplicas.size() != before) emit replicaCountChanged(int(mReplicas.size()));
}

QRect StatusBannerHost::placement(const QRect& room, int width, int height, int gap) {
    // QRect's right is left + width - 1, so an empty room has right below left.
    if (room.right() < room.left() || room.bottom() < room.top()) return QRect(0, 0, 0, 0);
    const int w = qMin(qMax(width, 1), room.width());
    const int h = qMin(qMax(height, 1), room.height());
    const int left = room.left() + (room.width() - w) / 2;
    // Keeps the whole banner inside the room even with a large gap. In a room at 0,25 of 1440x875,
    // a 400x60 banner with gap 12 gets left 520 and top min(37, 840) = 37; with gap 2000 the top
    // would be 840.
    const int top = qMax(room.top(), qMin(room.top() + qMax(gap, 0), room.bottom() + 1 - h));
    return QRect(left, top, w, h);
}

StatusBannerHost::Replica StatusBannerHost::createReplica(QScreen* screen, const QString& identity) {
    Replica replica;
    replica.identity = identity;
    replica.screen = screen;
    replica.room = TrayPlacement::roomOn(screen);
    replica.devicePixelRatio = screen ? screen->devicePixelRatio() : 0;
    if (!mComponent || mComponent->isError() || !mEngine) {
        Diag::error(KTag) << "cannot create replica: component unavailable";
        return replica;
    }
    auto* context = new QQmlContext(mEngine->rootContext(), this);
    // Both properties must be set before create, because the bindings of the new window are
    // evaluated against this context.
    context->setContextProperty(QStringLiteral("bannerHost"), this);
    context->setContextProperty(QStringLiteral("bannerAvailableWidth"), replica.room.width());
    QObject* object = mComponent->create(context);
    auto* window = qobject_cast<QQuickWindow*>(object);
    if (!window) {
        Diag::error(KTag) << QStringLiteral("replica is not a window: ") + mComponent->errorString();
        delete object;
        delete context;
        return replica;
    }
    replica.context = context;
    replica.window = window;
    static_cast<QObject*>(window)->setParent(this);  // a Qt child, not a child window
    window->setScreen(screen);
    window->setObjectName(QStringLiteral("statusbanner"));
    window->setProperty(KRevealed, false);
    NativeHelper::styleStatusBanner(window);

    // If the QML root has no such property, the invalid value converts to 0 and the banner sits at
    // the top of the room.
    const int gap = window->property("placementGap").toInt();
    const int w = window->width(), h = window->height();
    const QRect rect = placement(replica.room, w, h, gap);
    NativeHelper::placeStatusBanner(window, rect);

    // frameSwapped can come from the render thread, and the call is then queued to this object's
    // thread. The window may be gone by the time it runs, hence the guard.
    connect(window, &QQuickWindow::frameSwapped, this, [this, guard = QPointer<QQuickWindow>(window)] {
        if (guard) revealed(guard);
    });
    NativeHelper::showStatusBanner(window);
    NativeHelper::maintainStatusBannerDesktop(window);
    Diag::info(KTag) << QStringLiteral("created %1 %2x%3 at %4,%5")
                            .arg(identity)
                            .arg(w)
                            .arg(h)
                            .arg(rect.left())
                            .arg(rect.top());
    return replica;
}

void StatusBannerHost::revealed(QQuickWindow* window) {
    // Runs after every swapped frame, but only the first one after a show gets past this line.
    if (!shouldShow() || window->property(KRevealed).toBool()) return;
    window->setProperty(KRevealed, true);
    NativeHelper::revealStatusBanner(window);
    const QString capture = qEnvironmentVariable("TAVRO_STATUS_BANNER_CAPTURE");
    if (!capture.isEmpty()) {
        const QImage image = window->grabWindow();
        if (!image.save(capture))
            Diag::error(KTag) << QStringLiteral("cannot write the banner picture to ") + capture;
    }
    if (qEnvironmentVariableIsSet("TAVRO_BANNER_DUMP"))
        for (const QString& line : dumpLines(window->contentItem()))
            Diag::info(KTag) << line;
}

void StatusBannerHost::destroyReplica(Replica& replica) {
    if (replica.window) {
        // Hiding and releasing need a live window, so they come before the delete. The context
        // goes last, because the window's bindings use it.
        NativeHelper::hideStatusBanner(replica.window);
        NativeHelper::releaseStatusBanner(replica.window);
        delete replica.window.data();
    }
    if (replica.context) delete replica.context.data();
    replica = Replica();
}

void StatusBannerHost::clear() {
    // Returning early avoids a count signal when there was nothing to remove. The rebuild timer is
    // not stopped here; setSnapshot and scheduleRebuild do that before they call.
    if (mReplicas.isEmpty()) return;
    for (Replica& r : mReplicas)
        destroyReplica(r);
    mReplicas.clear();
    emit replicaCountChanged(0);
}

// ---- item dump ----

namespace {

QString dumpValue(const QVariant& value) {
    QString text;
    if (value.metaType().id() == QMetaType::QColor) {
        // The alpha is included, so half-transparent red reads #80ff0000.
        text = value.value<QColor>().name(QColor::HexArgb);
    } else if (value.metaType().id() == QMetaType::QFont) {
        const QFont font = value.value<QFont>();
        text = font.family() + QLatin1Char('/') + QString::number(font.pixelSize());
    } else if (value.metaType().id() == QMetaType::Double || value.metaType().id() == QMetaType::Float) {
        text = real(value.toDouble());
    } else {
        text = value.toString();
    }
    return text.left(KDumpValueLimit);
}

void dumpItem(QQuickItem* item, int depth, QStringList* lines) {
    // Scene coordinates include the offsets of all parents, so items at different depths can be
    // compared directly.
    const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    QString line =
        QString(depth * 2, QLatin1Char(' ')) + QString::fromLatin1(item->metaObject()->className());
    line += QStringLiteral(" %1,%2 %3x%4 vis=%5 op=%6")
                .arg(real(r.x()), real(r.y()), real(r.width()), real(r.height()), flag(item->isVisible()),
                     real(item->opacity()));
    line += QStringLiteral(" implicit=%1x%2 baseline=%3")
                .arg(real(item->implicitWidth()), real(item->implicitHeight()), real(item->baselineOffset()));
    static const char* const KNames[] = {"text", "color", "source", "font", "messageCapBandNudge"};
    for (const char* name : KNames) {
        // Types without the property are passed over, so a line lists only what the item really
        // declares.
        if (item->metaObject()->indexOfProperty(name) < 0) continue;
        line += QStringLiteral(" %1=%2").arg(QLatin1String(name), dumpValue(item->property(name)));
    }
    lines->append(line);
    // Follows the visual children, which is the tree that is drawn, not the QObject children.
    for (QQuickItem* child : item->childItems())
        dumpItem(child, depth + 1, lines);
}

}  // namespace

// A null root, as from a window without content, gives an empty list.
QStringList StatusBannerHost::dumpLines(QQuickItem* root) {
    QStringList lines;
    if (root) dumpItem(root, 0, &lines);
    return lines;
}
