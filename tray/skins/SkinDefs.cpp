#include "tray/skins/SkinDefs.h"

namespace SkinDefs {

namespace {

Definition make(const char* name, int popupWidth, int grid) {
    Definition d;
    d.name = QString::fromLatin1(name);
    d.controlsStyle = QStringLiteral("Basic");
    d.metric = {{QStringLiteral("popupWidth"), popupWidth},
                {QStringLiteral("grid"), grid},
                {QStringLiteral("rowHeight"), 28},
                {QStringLiteral("padding"), 12},
                {QStringLiteral("fontSize"), 13}};
    d.color = {{QStringLiteral("background"), QStringLiteral("#1e1f22")},
               {QStringLiteral("text"), QStringLiteral("#f2f2f2")},
               {QStringLiteral("secondaryText"), QStringLiteral("#a8a8ad")},
               {QStringLiteral("accent"), QStringLiteral("#3d8bfd")},
               {QStringLiteral("hover"), QStringLiteral("#33363c")},
               {QStringLiteral("separator"), QStringLiteral("#3a3b40")}};
    d.word = {{QStringLiteral("title"), QStringLiteral("Orvane Mirror")},
              {QStringLiteral("quit"), QStringLiteral("Quit")},
              {QStringLiteral("advanced"), QStringLiteral("Advanced…")},
              {QStringLiteral("stopped"), QStringLiteral("Stopped")},
              {QStringLiteral("starting"), QStringLiteral("Starting…")},
              {QStringLiteral("waiting"), QStringLiteral("Waiting for permission")},
              {QStringLiteral("running"), QStringLiteral("Running")},
              {QStringLiteral("noClients"), QStringLiteral("No tablet connected")},
              {QStringLiteral("oneClient"), QStringLiteral("1 tablet connected")},
              {QStringLiteral("clients"), QStringLiteral("%1 tablets connected")}};
    return d;
}

const Definition& mac() {
    static const Definition d = make("mac", 300, 0);
    return d;
}

const Definition& winui() {
    static const Definition d = make("winui", 320, 4);
    return d;
}

}  // namespace

QStringList names() {
    return {QStringLiteral("mac"), QStringLiteral("winui")};
}

QString defaultName() {
    return QStringLiteral("mac");
}

const Definition& byName(const QString& name) {
    if (name == QLatin1String("winui")) return winui();
    return mac();
}

}  // namespace SkinDefs
