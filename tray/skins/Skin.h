#pragma once
// One skin object for the QML windows: the definition's tokens as
// properties, following the application (0), the shell (1) or night (2)
// appearance. main makes three, without parent; the one that follows the
// application is the active skin.
//
// Threads: main thread.

#include "tray/skins/SkinDefs.h"

#include <QObject>
#include <QVariantMap>

class Skin : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString name READ name NOTIFY changed)
    Q_PROPERTY(QVariantMap metric READ metric NOTIFY changed)
    Q_PROPERTY(QVariantMap color READ color NOTIFY changed)
    Q_PROPERTY(QVariantMap word READ word NOTIFY changed)
    Q_PROPERTY(int follow READ follow CONSTANT)
public:
    enum Follow { App = 0, Shell = 1, Night = 2 };

    Skin(const SkinDefs::Definition& definition, int follow, QObject* parent = nullptr);
    ~Skin() override;

    // The skin that follows the application's appearance; null before it
    // exists and after it is destroyed.
    static Skin* active();

    QString name() const { return mDef.name; }
    QVariantMap metric() const { return mDef.metric; }
    QVariantMap color() const { return mDef.color; }
    QVariantMap word() const { return mDef.word; }
    int follow() const { return mFollow; }
    const SkinDefs::Definition& definition() const { return mDef; }

    void logReport() const;

signals:
    void changed();

private:
    SkinDefs::Definition mDef;
    int mFollow;
};
