#include "tray/skins/DesktopAppearance.h"

#include "platform/world/World.h"
#include "tray/shell/Diag.h"

#include <QGuiApplication>
#include <QPalette>
#include <QStyleHints>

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

Seen gSeen;
bool gLoggedScheme = false;
bool gLoggedAccent = false;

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
        gSeen = Seen();
        return gSeen;
    }
    if (sameFile(st) && !gSeen.racy) return gSeen;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int64_t age =
        (int64_t(now.tv_sec) - st.st_mtim.tv_sec) * 1'000'000'000 + (now.tv_nsec - st.st_mtim.tv_nsec);
    Seen seen;
    seen.racy = age < KRacyNs;
    seen.present = true;
    seen.device = st.st_dev;
    seen.inode = st.st_ino;
    seen.size = st.st_size;
    seen.mtime = st.st_mtim;
    platform::world::Json json;
    if (platform::world::read(KFile, &json)) {
        const std::string scheme = json["scheme"].toString();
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
    if (seen.dark) return *seen.dark;
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

QColor accent() {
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
    return QGuiApplication::palette().color(QPalette::Highlight);
}

}  // namespace DesktopAppearance
