/*
 * Works out whether the desktop is dark and which accent it uses, and lays matching colours into
 * the application's palette. The two queries ask Qt first where its version can tell, then a small
 * JSON file, then the current palette. The file's answers are cached in one shared record keyed by
 * its stat data. Follower applies the palette once when built, then applies it again and announces
 * a theme change to the windows whenever its watch reports a new reading.
 */
#include "tray/skins/DesktopAppearance.h"

#include "platform/world/World.h"
#include "tray/shell/Diag.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QPointer>
#include <QStyleHints>
#include <QWindow>
#include <qpa/qwindowsysteminterface.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <time.h>

namespace DesktopAppearance {

namespace {

constexpr const char* KFile = "appearance.json";
// A file changed this recently may change again within the file system's
// coarse time stamp without its stat changing, so it is read again.
constexpr int64_t KRacyNs = 100'000'000;

// The stat fields identify the file state that was read, and the rest are its answers. An empty
// dark or an invalid accent means the file gave no usable answer, which callers treat differently
// from "light".
struct Seen {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec mtime{};
    bool racy = false;
    std::optional<bool> dark;
    QColor accent;
};

// These globals have no lock. The watch's callback therefore posts its work to the application
// object instead of touching them itself.
Seen gSeen;
bool gLoggedScheme = false;
bool gLoggedAccent = false;

// What applyPalette last laid in, and the platform's palette it started from.
struct Applied {
    // False until the first applyPalette that passes its application check, which is when platform
    // is captured.
    bool done = false;
    bool dark = false;
    QColor accent;
    QPalette platform;
};
Applied gApplied;

// The Highlight a skin's palette laid in, and the one the desktop had laid
// before it.
struct SkinHighlight {
    QColor laid;
    QColor desktop;
};
SkinHighlight gSkinHighlight;

// A dark desktop's palette for the controls that take the system's colours
// (the mac skin's Advanced window), from the platform's light one.
QPalette darkPalette(const QPalette& platform) {
    // Starting from a copy keeps the roles missing from the table, such as Highlight, as the
    // platform set them.
    QPalette p = platform;
    const struct {
        QPalette::ColorRole role;
        QRgb rgb;
    } KRoles[] = {
        {QPalette::Window, 0x323232},
        {QPalette::WindowText, 0xe6e6e6},
        {QPalette::Base, 0x1e1e1e},
        {QPalette::AlternateBase, 0x2a2a2a},
        {QPalette::Text, 0xe6e6e6},
        {QPalette::Button, 0x505050},
        {QPalette::ButtonText, 0xe6e6e6},
        {QPalette::Light, 0x5f5f5f},
        {QPalette::Midlight, 0x474747},
        {QPalette::Mid, 0x3c3c3c},
        {QPalette::Dark, 0x262626},
        {QPalette::Shadow, 0x000000},
        {QPalette::ToolTipBase, 0x3c3c3c},
        {QPalette::ToolTipText, 0xe6e6e6},
        {QPalette::BrightText, 0xffffff},
        {QPalette::PlaceholderText, 0x8c8c8c},
        {QPalette::Link, 0x419cff},
        {QPalette::LinkVisited, 0xb38cff},
        {QPalette::HighlightedText, 0xffffff},
    };
    for (const auto& r : KRoles)
        p.setColor(QPalette::All, r.role, QColor(r.rgb));
    // Must follow the loop above, which writes all colour groups and would overwrite these
    // disabled greys.
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, QColor(0x7f7f7f));
    return p;
}

bool sameFile(const struct stat& st) {
    return gSeen.present && st.st_dev == gSeen.device && st.st_ino == gSeen.inode &&
           st.st_size == gSeen.size && st.st_mtim.tv_sec == gSeen.mtime.tv_sec &&
           st.st_mtim.tv_nsec == gSeen.mtime.tv_nsec;
}

// The file's answers, read again only when the file changed.
const Seen& current() {
    static const std::string path = platform::world::path(KFile);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // A file that cannot be statted also clears the old answers, so callers move on to their
        // fallbacks.
        gSeen = Seen();
        return gSeen;
    }
    if (sameFile(st) && !gSeen.racy) return gSeen;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Nanoseconds since the last write. With a write at 10 s + 950,000,000 ns and a clock of 11 s,
    // this is 1,000,000,000 - 950,000,000 = 50,000,000, which is below KRacyNs, so the next call
    // reads again. A time stamp in the future gives a negative age and counts as racy too.
    const int64_t age =
        (int64_t(now.tv_sec) - st.st_mtim.tv_sec) * 1'000'000'000 + (now.tv_nsec - st.st_mtim.tv_nsec);
    Seen seen;
    seen.racy = age < KRacyNs;
    seen.present = true;
    // These values were taken before the file is read. If it is replaced in between, the next stat
    // differs from the stored one and forces another read; a stat taken afterwards could hide the
    // change.
    seen.device = st.st_dev;
    seen.inode = st.st_ino;
    seen.size = st.st_size;
    seen.mtime = st.st_mtim;
    platform::world::Json json;
    if (platform::world::read(KFile, &json)) {
        const std::string scheme = json["scheme"].toString();
        // Any other text, or none, leaves dark empty.
        if (scheme == "dark") seen.dark = true;
        if (scheme == "light") seen.dark = false;
        const QColor accent = QColor::fromString(QString::fromStdString(json["accent"].toString()));
        if (accent.isValid()) seen.accent = accent;
    }
    gSeen = seen;
    return gSeen;
}

}  // namespace

bool dark() {
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    const Qt::ColorScheme scheme = QGuiApplication::styleHints()->colorScheme();
    // Unknown is no answer, so the file and then the palette decide.
    if (scheme != Qt::ColorScheme::Unknown) return scheme == Qt::ColorScheme::Dark;
#endif
    if (!gLoggedScheme) {
        gLoggedScheme = true;
        Diag::info("skin")
            << QStringLiteral(
                   "Qt %1 has no QStyleHints::colorScheme: the desktop is dark when %2 says so, "
                   "else when the palette's Window colour is dark")
                   .arg(QString::fromLatin1(qVersion()),
                        QString::fromStdString(platform::world::path(KFile)));
    }
    const Seen& seen = current();
    // Tests whether the file gave an answer, not what it was: a stored false returns light here
    // and skips the palette.
    if (seen.dark) return *seen.dark;
    // Lightness runs from 0 to 255; a Window of 0x323232 has 50 and counts as dark.
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

// *named ends up false only when the result comes from the Highlight fallback.
QColor accent(bool* named) {
    if (named) *named = true;
#if QT_VERSION >= QT_VERSION_CHECK(6, 6, 0)
    const QColor own = QGuiApplication::palette().color(QPalette::Accent);
    if (own.isValid() && own.alpha() > 0) return own;
#endif
    if (!gLoggedAccent) {
        gLoggedAccent = true;
        Diag::info("skin") << QStringLiteral(
                                  "Qt %1 has no QPalette::Accent: the accent is the one %2 names, "
                                  "else the palette's Highlight")
                                  .arg(QString::fromLatin1(qVersion()),
                                       QString::fromStdString(platform::world::path(KFile)));
    }
    const Seen& seen = current();
    if (seen.accent.isValid()) return seen.accent;
    if (named) *named = false;
    const QColor highlight = QGuiApplication::palette().color(QPalette::Highlight);
    // The current Highlight may be one a skin laid in, which says nothing about the desktop, so
    // the colour saved before it is returned instead.
    if (gSkinHighlight.laid.isValid() && highlight == gSkinHighlight.laid) return gSkinHighlight.desktop;
    return highlight;
}

void setSkinPalette(const QPalette& palette) {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
    const QColor before = QGuiApplication::palette().color(QPalette::Highlight);
    // A Highlight that is not the skin's last one is the desktop's.
    if (!gSkinHighlight.laid.isValid() || before != gSkinHighlight.laid) gSkinHighlight.desktop = before;
    // Updated only after the comparison above. If the desktop has blue and a skin lays red,
    // desktop is blue and laid is red; a second skin laying green then finds red, recognises it
    // and keeps blue.
    gSkinHighlight.laid = palette.color(QPalette::Highlight);
    if (palette != QGuiApplication::palette()) QGuiApplication::setPalette(palette);
}

void applyPalette() {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
    const Seen& seen = current();
    // Only the file counts here. dark() can fall back to the palette's Window colour, which this
    // function itself changes, so a dark palette laid earlier could keep itself in place.
    const bool dark = seen.dark.value_or(false);
    if (gApplied.done && gApplied.dark == dark && gApplied.accent == seen.accent) return;
    // Captured once, before this function first replaces the palette. Later calls start from this
    // copy, so going back to light restores the platform's colours and a dark palette is never
    // built on another.
    if (!gApplied.done) gApplied.platform = QGuiApplication::palette();
    gApplied.done = true;
    gApplied.dark = dark;
    gApplied.accent = seen.accent;
    QPalette palette = dark ? darkPalette(gApplied.platform) : gApplied.platform;
    if (seen.accent.isValid()) {
        palette.setColor(QPalette::All, QPalette::Highlight, seen.accent);
#if QT_VERSION >= QT_VERSION_CHECK(6, 6, 0)
        palette.setColor(QPalette::All, QPalette::Accent, seen.accent);
#endif
    }
    if (palette != QGuiApplication::palette()) QGuiApplication::setPalette(palette);
}

void announceThemeChange() {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
    const QWindowList windows = QGuiApplication::allWindows();
    // With no window to deliver through, the application object gets the event directly.
    if (windows.isEmpty()) {
        QEvent event(QEvent::ThemeChange);
        QCoreApplication::sendEvent(QCoreApplication::instance(), &event);
        return;
    }
    // Delivered at once, window by window; a window closed by an earlier
    // window's handler is skipped.
    QList<QPointer<QWindow>> guarded;
    for (QWindow* window : windows)
        guarded.append(window);
    for (const QPointer<QWindow>& window : std::as_const(guarded))
        if (window)
            QWindowSystemInterface::handleThemeChange<QWindowSystemInterface::SynchronousDelivery>(window);
}

// The flag is shared because the watch's callback and the calls it posts hold copies, and a posted
// call can still run after the follower is gone.
struct Follower::Watch {
    // Set once the watch's first reading (made in its constructor) is done:
    // that one is the state the skins were built from, no change.
    std::shared_ptr<std::atomic<bool>> armed = std::make_shared<std::atomic<bool>>(false);
    // Declared after armed, so it is destroyed first.
    std::unique_ptr<platform::world::Watch> watch;
};

Follower::Follower() : mWatch(std::make_unique<Watch>()) {
    // The application outlives the follower, whose watch ends first.
    QCoreApplication* app = QCoreApplication::instance();
    // Without a GUI application no watch is made and the follower does nothing.
    if (!qobject_cast<QGuiApplication*>(app)) return;
    applyPalette();
    std::shared_ptr<std::atomic<bool>> armed = mWatch->armed;
    mWatch->watch =
        std::make_unique<platform::world::Watch>(KFile, [armed, app](const platform::world::Json&) {
            if (!armed->load()) return;
            // The queued call runs in the application object's thread, whichever thread the
            // reading came from. The flag is tested again there because the follower may have
            // ended while the call waited.
            QMetaObject::invokeMethod(
                app,
                [armed] {
                    if (!armed->load()) return;
                    applyPalette();
                    announceThemeChange();
                },
                Qt::QueuedConnection);
        });
    armed->store(true);
}

Follower::~Follower() {
    // A change already posted is dropped; the watch waits for a reading
    // still in progress.
    if (mWatch) mWatch->armed->store(false);
}

}  // namespace DesktopAppearance
