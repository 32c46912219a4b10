#pragma once
// The tray's persistent choices over the platform settings store of the
// application "Orvane Mirror" (organisation "Orvane"), one typed member per
// key, loaded once. Setters store each change at once and sync; --set
// KEY=VALUE overrides read a value for this run only and make the run
// transient: then nothing is written back.
//
// Threads: main thread only; not locked.

#include <QMap>
#include <QSettings>
#include <QString>
#include <QVariant>

class Settings : public QSettings {
public:
    // Created on first call; call after overrideFrom and the name migration.
    static Settings& instance();

    void load();
    // The override text for the key, else the stored value, else fallback.
    QVariant read(const char* key, const QVariant& fallback) const;
    static void overrideFrom(const QList<QString>& arguments);
    static QString usage();

    // Every member back to its default; the store is untouched.
    void resetToDefaults();
    // Removes every stored key (also in a transient run) and resets members.
    void clear();

    void setSetupComplete(bool value);
    void setCompletedCapabilities(int value);
    void setLaunchAtLogin(bool value);
    void storeString(const char* key, QString& member, const QString& value);

    // The setter rule for the members written inline by their owners: store
    // only a change, and only outside a transient run.
    template <typename T>
    void store(const char* key, T& member, const T& value) {
        if (member == value) return;
        member = value;
        persist(key, QVariant::fromValue(value));
    }

    // One member per key; the defaults are set by the constructor.
    bool setupComplete;
    int setupCompletedCapabilities;
    bool iconRememberPos;
    bool iconPromoted;
    bool launchAtLogin;
    bool launchAtLoginChosen;
    QString launchRegisteredPath;
    int serverPort;
    bool serverHyperJPG;
    bool serverVideoCodec;
    bool serverCompatibilityMode;
    bool serverAltBigText;
    bool cursorForceRich;
    bool cursorServerSide;
    bool cursorCrosshair;
    bool captureAppleScale;
    bool remoteMicKeepSelected;
    QString remoteMicDeclinedRepair;
    bool remoteMicEchoCancel;
    bool colorGrayscale;
    bool colorGrayscaleRed;
    bool inputSwapModifiers;
    bool inputClipboard;
    bool inputStickyKeys;
    bool inputFineScrolling;
    bool inputScrollInvertY;
    bool inputScrollInvertX;
    bool displayResEnable;
    bool displayMirrorMode;
    int displayPreset;

    static QMap<QString, QString> sOverrides;
    static bool sTransient;

private:
    Settings();
    void persist(const char* key, const QVariant& value);
};
