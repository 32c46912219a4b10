/*
 * Keeps typed members in step with a key-value store through one table, which pairs each key with
 * a member pointer and a default. Construction fills the members from the defaults, then the load
 * walks the same table and takes an override, the stored value or the default, in that order.
 * Overrides sit in static state shared with the reads, so the command line has to be parsed before
 * the first instance() call for them to reach the members. One accepted override also turns off
 * the setters' writes for the whole run.
 */
#include "tray/shell/Settings.h"

#include <type_traits>
#include <variant>

QMap<QString, QString> Settings::sOverrides;
bool Settings::sTransient = false;

namespace {

// One row per key, in load order: the key, its member and its default.
struct Key {
    // The alternative held by the variant decides which type the row's value is converted to, so a
    // new row needs no other loading code.
    const char* name;
    std::variant<bool Settings::*, int Settings::*, QString Settings::*> member;
    QVariant fallback;
};

// The variant's value as the member's type.
template <typename T>
T as(const QVariant& value) {
    // Text converts to false when it is empty, "0" or "false" in any case, and to true otherwise.
    if constexpr (std::is_same_v<T, bool>) {
        return value.toBool();
    } else if constexpr (std::is_same_v<T, int>) {
        // Text (an override, or the INI store) in decimal; not a number
        // gives 0.
        return value.typeId() == QMetaType::QString ? value.toString().toInt() : value.toInt();
    } else {
        return value.toString();
    }
}

// The defaults for server/port and display/preset are repeated as the range fallbacks in load();
// change both places together.
const Key KKeys[] = {
    {"setup/complete", &Settings::setupComplete, QVariant(false)},
    {"setup/completedCapabilities", &Settings::setupCompletedCapabilities, QVariant(-1)},
    {"icon/rememberPos", &Settings::iconRememberPos, QVariant(false)},
    {"icon/promoted", &Settings::iconPromoted, QVariant(false)},
    {"launch/atLogin", &Settings::launchAtLogin, QVariant(false)},
    {"launch/atLoginChosen", &Settings::launchAtLoginChosen, QVariant(false)},
    {"launch/registeredPath", &Settings::launchRegisteredPath, QVariant(QString())},
    {"server/port", &Settings::serverPort, QVariant(5901)},
    {"server/hyperJPG", &Settings::serverHyperJPG, QVariant(true)},
    {"server/videoCodec", &Settings::serverVideoCodec, QVariant(false)},
    {"server/compatibilityMode", &Settings::serverCompatibilityMode, QVariant(false)},
    {"server/altBigText", &Settings::serverAltBigText, QVariant(false)},
    {"cursor/forceRich", &Settings::cursorForceRich, QVariant(false)},
    {"cursor/serverSide", &Settings::cursorServerSide, QVariant(false)},
    {"cursor/crosshair", &Settings::cursorCrosshair, QVariant(false)},
    {"capture/appleScale", &Settings::captureAppleScale, QVariant(false)},
    {"remoteMic/keepSelected", &Settings::remoteMicKeepSelected, QVariant(true)},
    {"remoteMic/declinedRepair", &Settings::remoteMicDeclinedRepair, QVariant(QString())},
    {"remoteMic/echoCancel", &Settings::remoteMicEchoCancel, QVariant(true)},
    {"color/grayscale", &Settings::colorGrayscale, QVariant(false)},
    {"color/grayscaleRed", &Settings::colorGrayscaleRed, QVariant(false)},
    {"input/swapModifiers", &Settings::inputSwapModifiers, QVariant(false)},
    {"input/clipboard", &Settings::inputClipboard, QVariant(true)},
    {"input/stickyKeys", &Settings::inputStickyKeys, QVariant(false)},
    {"input/fineScrolling", &Settings::inputFineScrolling, QVariant(false)},
    {"input/scrollInvertY", &Settings::inputScrollInvertY, QVariant(false)},
    {"input/scrollInvertX", &Settings::inputScrollInvertX, QVariant(false)},
    {"display/resEnable", &Settings::displayResEnable, QVariant(true)},
    {"display/mirrorMode", &Settings::displayMirrorMode, QVariant(true)},
    {"display/preset", &Settings::displayPreset, QVariant(3)},
};

}  // namespace

Settings::Settings() : QSettings() {
    resetToDefaults();
}

Settings& Settings::instance() {
    // Never deleted, so nothing may depend on the destructor to write; the setters sync
    // themselves.
    static Settings* settings = [] {
        auto* s = new Settings();
        s->load();
        return s;
    }();
    return *settings;
}

QVariant Settings::read(const char* key, const QVariant& fallback) const {
    const auto found = sOverrides.constFind(QString::fromUtf8(key));
    if (found != sOverrides.constEnd()) return QVariant(found.value());
    return value(QString::fromUtf8(key), fallback);
}

void Settings::load() {
    for (const Key& key : KKeys) {
        std::visit(
            [this, &key](auto member) {
                auto& value = this->*member;
                // The member's present value is the fallback, so a key found nowhere leaves it as
                // it was: the default on the first load.
                value = as<std::decay_t<decltype(value)>>(this->read(key.name, value));
            },
            key.member);
    }
    // Also catches text that is no number: "abc" converts to 0 and ends as 5901, as does 70000.
    if (serverPort < 1 || serverPort > 65535) serverPort = 5901;
    // The cast turns a negative number into a huge one, so a single comparison keeps the range 0
    // to 3.
    if (unsigned(displayPreset) >= 4) displayPreset = 3;
}

void Settings::overrideFrom(const QList<QString>& arguments) {
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        QString spec;
        if (arguments[i] == QLatin1String("--set")) {
            if (i + 1 >= arguments.size()) continue;
            // Steps past the value, so it is not examined as an option itself.
            spec = arguments[++i];
        } else if (arguments[i].startsWith(QLatin1String("--set="))) {
            spec = arguments[i].mid(6);
        } else {
            continue;
        }
        const qsizetype eq = spec.indexOf(QLatin1Char('='));
        // Drops text without "=" (-1) and with an empty key (0). Only the first "=" splits, so
        // "a=b=c" gives the value "b=c".
        if (eq <= 0) continue;
        QString value = spec.mid(eq + 1).trimmed();
        const QString lower = value.toLower();
        // Without this step "off" and "no" would read as true in a bool member. Text members get
        // the replaced word too.
        if (lower == QLatin1String("on") || lower == QLatin1String("yes")) value = QStringLiteral("true");
        if (lower == QLatin1String("off") || lower == QLatin1String("no")) value = QStringLiteral("false");
        // A repeated key keeps its last value.
        sOverrides.insert(spec.left(eq).trimmed(), value);
        sTransient = true;
    }
}

QString Settings::usage() {
    return QStringLiteral(
        "  --set KEY=VALUE    read a setting as VALUE for this run, and store nothing\n"
        "                     repeatable; KEY is a stored key, e.g. server/compatibilityMode\n");
}

void Settings::resetToDefaults() {
    for (const Key& key : KKeys) {
        std::visit(
            [this, &key](auto member) {
                auto& value = this->*member;
                value = as<std::decay_t<decltype(value)>>(key.fallback);
            },
            key.member);
    }
}

void Settings::clear() {
    QSettings::clear();
    sync();
    // Overrides are not applied again here; the members hold plain defaults until the next load().
    resetToDefaults();
}

void Settings::persist(const char* key, const QVariant& value) {
    // store() has already changed the member, so a transient run still sees the new value.
    if (sTransient) return;
    setValue(QString::fromUtf8(key), value);
    sync();
}

void Settings::setSetupComplete(bool value) {
    store("setup/complete", setupComplete, value);
}

void Settings::setCompletedCapabilities(int value) {
    store("setup/completedCapabilities", setupCompletedCapabilities, value);
}

void Settings::setLaunchAtLogin(bool value) {
    // Set even when the value stays the same: choosing false over the default false still counts
    // as a choice.
    launchAtLoginChosen = true;
    if (!sTransient) setValue(QStringLiteral("launch/atLoginChosen"), true);
    store("launch/atLogin", launchAtLogin, value);
    // store() returns early on an unchanged value and then syncs nothing, so the flag needs this
    // sync.
    if (!sTransient) sync();
}

// The caller must pass the key that belongs to the member; the pair is not checked against the
// table.
void Settings::storeString(const char* key, QString& member, const QString& value) {
    store(key, member, value);
}
