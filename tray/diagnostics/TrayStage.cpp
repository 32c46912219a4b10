/*
 * Puts the tray into prepared states by feeding it engine status lines, and captures pictures of
 * them when asked. A static table pairs the lines of each scenario with an optional staging call;
 * apply() injects the reset lines, clears earlier conflicts and notices, injects the scenario's
 * lines and then runs its staging call. The picker applies one scenario by its index. The
 * automatic walk takes the table in order: it stages, opens the menu where the scenario uses it,
 * waits until things settle and hold still, captures, closes and moves on, and its callbacks keep
 * the shared walk state alive.
 */
#include "tray/diagnostics/TrayStage.h"

#include "tray/diagnostics/SkinAudit.h"
#include "tray/model/Tray.h"
#include "tray/shell/Diag.h"
#include "tray/shell/host/EngineHost.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPointer>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTextStream>
#include <QTimer>

#include <memory>

namespace TrayStage {

namespace {

// How long the walk waits for the menu to settle, and to go down again.
constexpr int KSettleMs = 4000;
// A settled menu may still be animating (a switch's knob, a section opening)
// or laying itself out a second time; its picture and dump wait until its
// items have kept their places for this many polls, at most KSteadyMs.
constexpr int KSteadyPolls = 5;
// Five unchanged polls at this interval mean a window must hold still for about 80 ms before it
// counts as steady.
constexpr int KSteadyPollMs = 16;
// Measured from the first look at the layout, so an endless animation delays the walk by this much
// and cannot stall it.
constexpr int KSteadyMs = 2000;

// The USB fault texts the staged states show.
const QString KNoFault = QStringLiteral("No fault.");
const QString KDriverRequired = QStringLiteral("The USB driver is required to connect with a cable.");
const QString KAppUsingTablet =
    QStringLiteral("Another app is likely using your KX-3. Close it, then reconnect the cable.");
const QString KAppNotInstalled =
    QStringLiteral("Make sure Orvane Mirror is installed on your KX-3, then reconnect the cable.");
const QString KConnectionLost = QStringLiteral("USB connection lost. Reconnect the cable.");
const QString KDriverBlocking = QStringLiteral("Another USB driver is blocking your KX-3.");
// No real fault says this much; it stresses wrapping and clipping.
const QString KOverlong = QStringLiteral(
    "Your KX-3 needs the Orvane Mirror USB driver before it can connect over the cable, and Windows will "
    "ask you to confirm the installation because drivers affect every account on this computer.");

// Sample tablet serials and the user of another account.
const QString KSerial = QStringLiteral("R5KX3A0417");
const QString KSecondSerial = QStringLiteral("R5KX3B2290");
const QString KOtherUser = QStringLiteral("maria");

// The Android Open Accessory vendor and product ids.
constexpr int KVendor = 6353;
// Decimal for 0x2D01, as KVendor is for 0x18D1; the USB lines carry both ids in decimal.
constexpr int KAccessory = 11521;
// Paired with KVendor in the scenario whose tablet stays out of accessory mode, so it must differ
// from KAccessory.
constexpr int KOtherProduct = 20193;
// The same port that startedLine() announces; keep the two equal.
constexpr int KConflictPort = 5900;

// A text field of the tray line protocol: "-" when empty, else base64.
QString textField(const QString& text) {
    // Base64 contains no spaces, so a whole sentence stays one field of a space-separated line:
    // "No fault." becomes "Tm8gZmF1bHQu". Nor does standard base64 use "-", so the mark for an
    // empty text cannot be mistaken for content.
    return text.isEmpty() ? QStringLiteral("-") : QString::fromLatin1(text.toUtf8().toBase64());
}

QString startedLine() {
    // The fields here are separated by tabs, unlike the space-separated lines the other builders
    // make.
    return QStringLiteral("STARTED\t%1\t5900\tthis-pc\t1\twindows").arg(QStringLiteral("192.168.1.24"));
}

// A 1584 x 1184 mirrored display at 175 %, not HiDPI, no virtual display.
QString displayLine(bool enabled, int support) {
    // displayLine(true, 0) gives "DISPLAY_STATE 1 1584 1184 0 1 0 0 175": enabled, width, height,
    // HiDPI, mirror, a fixed 0, support code, scale.
    return QStringLiteral("DISPLAY_STATE %1 %2 %3 0 1 0 %4 %5")
        .arg(enabled ? 1 : 0)
        .arg(1584)
        .arg(1184)
        .arg(support)
        .arg(175);
}

// The fields of one USB_STATE line, filled by position in buildTable(), so reordering members
// changes what every initialiser there means.
struct Usb {
    int stage;
    int fault;
    bool remediable;
    // A reference, so the string must outlive the Usb; the callers pass this file's constants.
    const QString& message;
    int vendor;
    int product;
    QString detail;
    QString blocker;
    QString blockerName;
};

QString usbLine(const Usb& u) {
    // The line's order is not the struct's: vendor and product follow the remediable flag, and the
    // detail comes before the message. The four texts go through one arg() call, which fills %6 to
    // %9 together.
    return QStringLiteral("USB_STATE %1 %2 %3 %4 %5 %6 %7 %8 %9")
        .arg(u.stage)
        .arg(u.fault)
        .arg(u.remediable ? 1 : 0)
        .arg(u.vendor)
        .arg(u.product)
        .arg(textField(u.detail), textField(u.message), textField(u.blocker), textField(u.blockerName));
}

// The engine's settled answer to one display request: the display asked
// for, carrying the request's id, the support code left as it was (-1).
QString displayAnswer(bool enabled, int w, int h, bool hidpi, bool mirror, int scale, qulonglong requestID) {
    // The first eight fields stand in the same order as in displayLine(); the request's id is the
    // eleventh. A request for 1184 x 1584, mirrored, at 175 % with id 7 gives "DISPLAY_STATE 1
    // 1184 1584 0 1 0 -1 175 0 0 7 1".
    return QStringLiteral("DISPLAY_STATE %1 %2 %3 %4 %5 0 -1 %6 0 0 %7 1")
        .arg(enabled ? 1 : 0)
        .arg(w)
        .arg(h)
        .arg(hidpi ? 1 : 0)
        .arg(mirror ? 1 : 0)
        .arg(scale)
        .arg(requestID);
}

QString audioLine(bool active, int readers) {
    // Only the second field (active) and the eleventh (number of readers) vary; the rest are fixed
    // sample values.
    return QStringLiteral("AUDIO_STATE 1 %1 30 700 700 0 0 0 0 - %2 4 0 0 8 7 7 0 -")
        .arg(active ? 1 : 0)
        .arg(readers);
}

// A port conflict on the engine's port, shown without waiting for the menu.
std::function<void(Tray&)> portConflict(const QString& processName, const QString& user, bool isTavro,
                                        bool sameUser, bool killFailed, bool killSuccess) {
    // Captures by value, because the closure lives in the static table long after buildTable() and
    // its local strings are gone.
    return [=](Tray& tray) {
        // The conflict is filled in before it is raised. Mind the argument order: killFailed
        // stands before the port, killSuccess after it.
        tray.stagePortConflict(processName, user, isTavro, sameUser, killFailed, KConflictPort, killSuccess);
        tray.raisePortConflict(false);
    };
}

// Builds the lines once and shares them between rows. The position of a row is its index for
// apply() and the picker, and its turn in the walk.
QList<Scenario> buildTable() {
    const QString S = startedLine();
    const auto D = displayLine;
    const auto A = audioLine;
    // Throughout these lines a real fault code goes with stage 9; the lines with fault 0 (U1, U2
    // and U11) carry other stages.
    const QString U1 = usbLine({2, 0, false, KNoFault, 0, 0, {}, {}, {}});
    const QString U2 = usbLine({7, 0, false, KNoFault, 0, 0, {}, {}, {}});
    const QString U3 = usbLine({9, 2, true, KDriverRequired, KVendor, KAccessory, KSerial, {}, {}});
    const QString U4 = usbLine({9, 8, true, KDriverBlocking, KVendor, KAccessory, KSecondSerial,
                                QStringLiteral("dg_ssudbus"), QStringLiteral("Samsung USB Driver")});
    // No serial and no display name: both empty texts are sent as "-", while the raw blocker name
    // is still given.
    const QString U5 =
        usbLine({9, 8, true, KDriverBlocking, KVendor, KAccessory, {}, QStringLiteral("vendorbus"), {}});
    const QString U6 = usbLine({9, 3, false, KAppUsingTablet, KVendor, KAccessory, {}, {}, {}});
    // Shows the same message as U6, but with fault 4 instead of 3 and the blocking app named,
    // which is what tells the two cases apart.
    const QString U7 = usbLine({9,
                                4,
                                false,
                                KAppUsingTablet,
                                KVendor,
                                KAccessory,
                                {},
                                QStringLiteral("superdisplay"),
                                QStringLiteral("SuperDisplay")});
    const QString U8 = usbLine({9,
                                4,
                                false,
                                KAppUsingTablet,
                                KVendor,
                                KAccessory,
                                {},
                                QStringLiteral("spacedesk"),
                                QStringLiteral("spacedesk")});
    const QString U9 = usbLine({9, 6, false, KAppNotInstalled, KVendor, KOtherProduct, {}, {}, {}});
    const QString U10 = usbLine({9, 7, false, KConnectionLost, KVendor, KAccessory, {}, {}, {}});
    const QString U11 = usbLine({8, 0, false, KNoFault, KVendor, KAccessory, KSerial, {}, {}});
    // U3 without the serial; the two driver notice rows use it.
    const QString U12 = usbLine({9, 2, true, KDriverRequired, KVendor, KAccessory, {}, {}, {}});
    const QString U13 = usbLine({9, 9, false, KOverlong, KVendor, KAccessory, KSerial, {}, {}});
    const QString C1 = QStringLiteral("CLIENT_CONNECTED 1");
    auto backlight = [](int level) { return QStringLiteral("CLIENT_BACKLIGHT %1").arg(level); };
    const QString screens = QStringLiteral("Screens Connect");
    const QString ours = QStringLiteral("Orvane Mirror");
    const QString you = QStringLiteral("you");

    // A row whose staging call raises a window must also pass ownWindow as true, or the walk and
    // the picker open the menu as well. The title feeds the picture name, so rewording it renames
    // the picture.
    auto row = [](const char* title, const char* note, QStringList lines,
                  std::function<void(Tray&)> staging = {}, bool ownWindow = false) {
        return Scenario{QString::fromUtf8(title), QString::fromUtf8(note), std::move(lines),
                        std::move(staging), ownWindow};
    };
    // Lines are injected in the order written. A row with an empty list gets only the reset lines
    // and its staging call; a row without a USB or audio line keeps the reset's fault-free, idle
    // state.
    return {
        row("Idle", "Running, nothing connected. The baseline.", {S, D(false, 0), U1}),
        row("One client", "The ordinary case: slider, modes and zoom all present.",
            {S, D(true, 0), U2, C1, backlight(62)}),
        row("Client with warmth", "A KX-3 reporting a warmth control as well as backlight.",
            {S, D(true, 0), C1, backlight(80), QStringLiteral("CLIENT_WARMTH 45")}),
        row("Client in portrait", "Orientation changes the zoom row's wording.",
            {S, D(true, 0), C1, backlight(50), QStringLiteral("CLIENT_ORIENTATION 1")}),
        row("Two clients", "Plural wording, and the warning on the Advanced page.",
            {S, D(true, 0), QStringLiteral("CLIENT_CONNECTED 2"), backlight(50)}),
        row("Microphone used by one app", "A quiet, non-interactive usage row.",
            {S, D(true, 0), C1, backlight(62), A(true, 1)}),
        row("Microphone used by two apps", "The same ambient row with plural wording.",
            {S, D(true, 0), C1, backlight(62), A(true, 2)}),
        row("No display driver", "Resolution block replaced by the route to Settings.", {S, D(false, 1), C1}),
        row("ARM PC", "Same row, different reason - the one read at runtime.", {S, D(false, 2), C1}),
        row("USB driver missing", "The remediable fault: warning plus a working button.",
            {S, D(false, 0), U3}),
        row("USB driver conflict", "Samsung's driver on the parent. Fixed by the install.",
            {S, D(false, 0), U4}),
        row("Unknown driver conflict", "A vendor driver this app has no name for.", {S, D(false, 0), U5}),
        row("USB in use", "Something holds the cable and nothing known is running.", {S, D(false, 0), U6}),
        row("USB in use by SuperDisplay", "A known app: the row opens its steps.", {S, D(false, 0), U7}),
        row(
            "SuperDisplay steps", "The steps window, with its settings app found.", {S, D(false, 0), U7},
            [](Tray& tray) { tray.stageUsbSwitch(true); }, true),
        row(
            "spacedesk steps", "The longest step, and no shortcut found to open.", {S, D(false, 0), U8},
            [](Tray& tray) { tray.stageUsbSwitch(false); }, true),
        row("USB switch refused", "The tablet would not enter accessory mode.", {S, D(false, 0), U9}),
        row("USB dropped mid-stream", "A fault arriving while a session is up.",
            {S, D(true, 0), C1, backlight(50), U10}),
        row("USB streaming", "Cable up and carrying a session. No warning at all.",
            {S, D(true, 0), U11, C1, backlight(70)}),
        row("Port taken by an app", "A stranger owns the port. Force-quit warns about it.", {},
            portConflict(screens, you, false, true, false, false), true),
        row("Port taken by another user", "Same, but the process belongs to somebody else.", {},
            portConflict(screens, KOtherUser, false, false, false, false), true),
        row("Two copies of the app", "Ours, same user. Continuing closes the other.", {},
            portConflict(ours, you, true, true, false, false), true),
        row("App open in another account", "Ours, different user. Continuing moves the server.", {},
            portConflict(ours, KOtherUser, true, false, false, false), true),
        row("Force quit failed", "The one dead end: it says what to do by hand.", {},
            portConflict(screens, you, false, true, true, false), true),
        row("Force quit worked", "The shortest stage - and the one that sets the height.", {},
            portConflict(screens, you, false, true, false, true), true),
        row(
            "Driver staged, not bound", "The install worked but the tablet has to come back.",
            {S, D(false, 0), U12}, [](Tray& tray) { tray.stageUsbNotice(false); }, true),
        row(
            "Driver install failed", "The dead end: it hands over the command.", {S, D(false, 0), U12},
            [](Tray& tray) { tray.stageUsbNotice(true); }, true),
        row("No beacon", "Discovery unavailable, so the address must be typed.",
            {S, D(false, 0), QStringLiteral("BEACON_SUPPORTED 0")}),
        row("Overlong fault text", "Wrap and clipping stress - no real fault says this.",
            {S, D(false, 0), U13}),
    };
}

// What the audit's dump would record of the window: its size and every
// visible item's place, opacity and text, as the audit walks them.
QString layoutOf(QQuickWindow* window) {
    QString out;
    QTextStream text(&out);
    // The size comes first so that a resize counts as a change even if no item moves. The string
    // is only compared and never parsed, so item texts need no escaping.
    text << window->width() << 'x' << window->height();
    // Places are rounded to tenths and opacity to thousandths, so tiny jitter is ignored: x going
    // from 12.31 to 12.34 stays 123, while 12.36 gives 124 and restarts the count.
    for (const SkinAudit::Item& item : SkinAudit::items(window))
        text << '|' << qRound(item.rect.x() * 10) << ',' << qRound(item.rect.y() * 10) << ','
             << qRound(item.rect.width() * 10) << ',' << qRound(item.rect.height() * 10) << ','
             << qRound(item.opacity * 1000) << ',' << item.text;
    return out;
}

// Runs `then` once the window's layout has stayed the same for
// KSteadyPolls polls in a row, or after KSteadyMs; at once for a window
// that is not a visible Qt Quick window.
void whenSteady(QWindow* window, std::function<void()> then) {
    // The cast also gives null for a null window, so callers may pass one.
    auto* quick = qobject_cast<QQuickWindow*>(window);
    if (!quick || !quick->isVisible()) {
        then();
        return;
    }
    struct Poll {
        // Guarded, because the window can be destroyed while the polls are running.
        QPointer<QQuickWindow> window;
        std::function<void()> then;
        QString last;
        int same = 0;
        QElapsedTimer clock;
    };
    // The layout is sampled here once, so the first tick already has something to compare with and
    // five equal ticks are enough.
    auto poll = std::make_shared<Poll>(Poll{quick, std::move(then), layoutOf(quick), 0, {}});
    poll->clock.start();
    // Owned by the application in case it ends first; otherwise the timer deletes itself, and its
    // connection then frees the closure and the Poll.
    auto* timer = new QTimer(qApp);
    timer->setInterval(KSteadyPollMs);
    QObject::connect(timer, &QTimer::timeout, timer, [poll, timer] {
        const QString now = poll->window ? layoutOf(poll->window) : QString();
        // Any change sets the count back to 0, so only an unbroken run of equal layouts ends the
        // wait early.
        poll->same = now == poll->last ? poll->same + 1 : 0;
        poll->last = now;
        const bool late = poll->clock.elapsed() >= KSteadyMs;
        // A destroyed window ends the wait at the next tick, with neither steadiness nor the time
        // limit needed.
        if (poll->window && poll->same < KSteadyPolls && !late) return;
        if (late) Diag::warn("stage") << QStringLiteral("menu still changing after %1ms").arg(KSteadyMs);
        // Stopped before the callback runs, so that no later tick can call it a second time. The
        // deletion is deferred because this closure belongs to the timer's own connection.
        timer->stop();
        timer->deleteLater();
        poll->then();
    });
    timer->start();
}

// One automatic walk, shared by its pending waits; freed with the last.
struct Walk {
    // The host and the tray are references and must outlive the walk; the hooks and the plan are
    // copies.
    EngineHost& engineHost;
    Tray& tray;
    UiProbe::Hooks hooks;
    UiProbe::Plan plan;
    // Index of the scenario being staged; it moves on only after that scenario has been captured.
    int next = 0;
};

// Stages the scenario at `next` and chains the waits that capture it; the last wait calls step()
// again, until the index reaches the end of the table.
void step(const std::shared_ptr<Walk>& walk) {
    const QList<Scenario>& table = scenarios();
    if (walk->next >= table.size()) {
        // Posted so that the last wait has fully ended before the tray quits.
        QTimer::singleShot(0, qApp, [last = std::shared_ptr<Walk>(walk)]() mutable {
            // Copied out first, because dropping the reference below may free the walk and its
            // hooks.
            const std::function<void()> quit = last->hooks.quit;
            last.reset();
            if (quit) quit();
        });
        return;
    }
    const Scenario& scenario = table[walk->next];
    const QString name = QStringLiteral("stage-%1").arg(slug(scenario.title));
    // Staged before the menu is opened, so the menu comes up already in the new state.
    apply(walk->engineHost, walk->tray, walk->next);
    const UiProbe::Hooks& hooks = walk->hooks;
    std::function<bool()> ready;
    // For a scenario with its own window the menu is not opened and `ready` stays empty, which
    // whenSettled() takes as already met.
    if (!scenario.showsOwnWindow) {
        if (hooks.openMenu) hooks.openMenu();
        ready = hooks.menuIsOpen ? hooks.menuIsOpen : [] { return true; };
    }
    UiProbe::whenSettled(
        std::move(ready), {hooks.menuWindow, hooks.menuComposedByShell}, KSettleMs, [walk, name] {
            const UiProbe::Hooks& h = walk->hooks;
            // Settled means only that the window is up; this second wait lets animations and late
            // layout finish before the picture. A missing window goes straight on to the capture.
            whenSteady(h.menuWindow ? h.menuWindow() : nullptr, [walk, name] {
                const UiProbe::Hooks& h = walk->hooks;
                UiProbe::captureAll(walk->plan, name, h.menuWindow ? h.menuWindow() : nullptr);
                if (h.closeMenu) h.closeMenu();
                ++walk->next;
                // The next scenario must not be staged under a menu that is still closing. Without
                // a menuIsOpen hook this stays false, so the wait ends by its time-out, after
                // KSettleMs.
                std::function<bool()> down = [isOpen = h.menuIsOpen] { return isOpen && !isOpen(); };
                UiProbe::whenSettled(std::move(down), {}, KSettleMs, [walk] { step(walk); });
            });
        });
}

}  // namespace

Plan planFrom(const QStringList& arguments) {
    Plan plan;
    for (const QString& a : arguments) {
        if (a == QLatin1String("--stage")) plan.stage = true;
        // A folder implies staging mode, so --stage need not be given too. With nothing after the
        // "=" the folder stays empty and the picker is used instead of the walk.
        if (a.startsWith(QLatin1String("--stage-shoot="))) {
            plan.stage = true;
            // 14 is the length of "--stage-shoot=".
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
    // Never changed after it is built, so references to its scenarios stay valid for the whole
    // walk.
    static const QList<Scenario> table = buildTable();
    return table;
}

QString slug(const QString& title) {
    static const QRegularExpression KOthers(QStringLiteral("[^a-z0-9]+"));
    // Lower-cased first, since the pattern would replace capitals. "Driver staged, not bound"
    // becomes "driver-staged-not-bound", the comma and space giving one "-". Titles must stay
    // distinct after this, or one picture overwrites another.
    return title.toLower().replace(KOthers, QStringLiteral("-"));
}

QStringList resetLines() {
    return {QStringLiteral("CLIENT_DISCONNECTED 0"), usbLine({0, 0, false, KNoFault, 0, 0, {}, {}, {}}),
            audioLine(false, 0)};
}

void apply(EngineHost& engineHost, Tray& tray, int index) {
    const QList<Scenario>& table = scenarios();
    if (index < 0 || index >= table.size()) return;
    // The model asks for a display of its own when a client turns the
    // tablet; an engine answers every such request at once. Without the
    // answer the model would show a display change in progress and, after
    // its time-out, reopen the menu by itself, whatever is staged by then.
    QStringList answers;
    // Has to be in place before the first injected line, since any of them may make the model ask.
    // Requests are collected and answered later, so that no line is injected from within the
    // handling of another.
    const QMetaObject::Connection asked =
        QObject::connect(&tray, &Tray::reqDisplay,
                         [&answers](bool enabled, int w, int h, bool hidpi, bool mirror, int scale,
                                    qulonglong requestID, const QString&) {
                             answers << displayAnswer(enabled, w, h, hidpi, mirror, scale, requestID);
                         });
    for (const QString& line : resetLines())
        engineHost.inject(line);
    // Status lines do not cover what the staging calls raise, so a conflict, notice or steps
    // window from the scenario before is taken down here.
    tray.clearPortConflict();
    tray.dismissUsbNotice();
    tray.dismissUsbSwitch();
    const Scenario& scenario = table[index];
    for (const QString& line : scenario.lines)
        engineHost.inject(line);
    // Runs after the lines, so that what it raises finds the scenario's state already in the tray.
    if (scenario.staging) scenario.staging(tray);
    // The slot writes to the local `answers`, so it must not outlive this function.
    QObject::disconnect(asked);
    // No request means no answer has replaced the scenario's display, and the line need not be
    // sent again.
    if (answers.isEmpty()) return;
    for (const QString& answer : answers)
        engineHost.inject(answer);
    // The scenario's own display is the one shown.
    for (auto line = scenario.lines.crbegin(); line != scenario.lines.crend(); ++line) {
        // Searched from the back, so the last display line wins if there are several. A scenario
        // without one keeps the display of the answer.
        if (!line->startsWith(QLatin1String("DISPLAY_STATE "))) continue;
        engineHost.inject(*line);
        break;
    }
}

void shoot(const Plan& plan, EngineHost& engineHost, Tray& tray, const UiProbe::Hooks& hooks) {
    if (!plan.stage || plan.shootDir.isEmpty()) return;
    QDir().mkpath(plan.shootDir);
    UiProbe::Plan pictures;
    pictures.shotsDir = plan.shootDir;
    // The walk continues through the callbacks of its waits, so this function can return before it
    // is finished; the shared pointers in those callbacks keep the state alive.
    auto walk = std::make_shared<Walk>(Walk{engineHost, tray, hooks, pictures, 0});
    // Makes pending waits check again as soon as the menu's state changes, without waiting for
    // their next poll.
    if (hooks.onMenuStateChanged) hooks.onMenuStateChanged([](bool) { UiProbe::noteChanged(); });
    step(walk);
}

Picker::Picker(EngineHost& engineHost, Tray& tray, std::function<void()> openMenu, QObject* parent)
    : QObject(parent), mEngineHost(engineHost), mTray(tray), mOpenMenu(std::move(openMenu)) {}

// In table order, like notes(), so a position in either list is the index pick() expects.
QStringList Picker::names() const {
    QStringList names;
    for (const Scenario& s : scenarios())
        names << s.title;
    return names;
}

QStringList Picker::notes() const {
    QStringList notes;
    for (const Scenario& s : scenarios())
        notes << s.note;
    return notes;
}

// Picking the current index again is allowed and stages it afresh. The menu is opened last, on the
// finished state, and only for scenarios that have no window of their own.
void Picker::pick(int index) {
    if (index < 0 || index >= scenarios().size()) return;
    mCurrent = index;
    emit currentChanged();
    apply(mEngineHost, mTray, index);
    if (!scenarios()[index].showsOwnWindow && mOpenMenu) mOpenMenu();
}

void Picker::again() {
    // Before the first pick the index is -1 and there is nothing to repeat.
    if (mCurrent >= 0) pick(mCurrent);
}

}  // namespace TrayStage
