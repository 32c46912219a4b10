#include "tray/skins/Skin.h"

#include <QLoggingCategory>

namespace {

Skin* gActive = nullptr;
const char* const KFollowNames[] = {"app", "shell", "night"};

}  // namespace

Skin::Skin(const SkinDefs::Definition& definition, int follow, QObject* parent)
    : QObject(parent), mDef(definition), mFollow(follow) {
    if (follow == App && !gActive) gActive = this;
}

Skin::~Skin() {
    if (gActive == this) gActive = nullptr;
}

Skin* Skin::active() {
    return gActive;
}

void Skin::logReport() const {
    const int follow = mFollow >= 0 && mFollow <= 2 ? mFollow : 0;
    qInfo().noquote() << QStringLiteral("[skin] %1 follow=%2 popupWidth=%3 grid=%4")
                             .arg(mDef.name, QString::fromLatin1(KFollowNames[follow]))
                             .arg(mDef.metric.value(QStringLiteral("popupWidth")).toInt())
                             .arg(mDef.metric.value(QStringLiteral("grid")).toDouble());
}
