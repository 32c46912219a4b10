#pragma once
// A desktop with a StatusNotifier host, as the tray's X tests drive it: a
// session bus of the test's own (XDesk::SessionBus, started before the
// panel, the tray and the window manager), and a panel whose status tray is
// the bus's watcher and host: xfce4-panel (its
// configuration in the private XDG_CONFIG_HOME, read through the xfconfd
// the bus starts) or lxqt-panel, along the bottom or the top edge. The
// registered items, their pictures (IconPixmap) and their Activate are
// reached on a bus connection of the test's own through Qt's D-Bus module.
#include "TrayTestEnv.h"
#include "XDesk.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QPoint>

#include <memory>

namespace NotifierDesk {

const QString KWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString KWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString KItem = QStringLiteral("org.kde.StatusNotifierItem");
const QString KProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// A property of an object on the bus; invalid when it cannot be read.
inline QVariant property(const QDBusConnection& bus, const QString& service, const QString& path,
                         const QString& interface, const QString& name) {
    QDBusMessage ask = QDBusMessage::createMethodCall(service, path, KProperties, QStringLiteral("Get"));
    ask << interface << name;
    const QDBusMessage reply = bus.call(ask, QDBus::Block, 2000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return QVariant();
    return reply.arguments().constFirst().value<QDBusVariant>().variant();
}

// The test's own connection to the bus.
inline QDBusConnection connection(const XDesk::SessionBus& bus) {
    return QDBusConnection::connectToBus(bus.address(), QStringLiteral("test"));
}

enum class Panel { Xfce, Lxqt };

inline const char* panelProgram(Panel panel) {
    return panel == Panel::Xfce ? "xfce4-panel" : "lxqt-panel";
}

// The panel's configuration: one panel across the edge, as tall as
// thickness, holding a spacer and the status tray at its right end.
inline void writePanelConfig(Panel panel, bool top, int thickness) {
    const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (panel == Panel::Xfce) {
        TrayTest::writeFile(
            config + QStringLiteral("/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml"),
            QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<channel name=\"xfce4-panel\" version=\"1.0\">\n"
                           "  <property name=\"configver\" type=\"int\" value=\"2\"/>\n"
                           "  <property name=\"panels\" type=\"array\">\n"
                           "    <value type=\"int\" value=\"1\"/>\n"
                           "    <property name=\"panel-1\" type=\"empty\">\n"
                           "      <property name=\"position\" type=\"string\" value=\"p=%1;x=0;y=0\"/>\n"
                           "      <property name=\"length\" type=\"uint\" value=\"100\"/>\n"
                           "      <property name=\"position-locked\" type=\"bool\" value=\"true\"/>\n"
                           "      <property name=\"size\" type=\"uint\" value=\"%2\"/>\n"
                           "      <property name=\"plugin-ids\" type=\"array\">\n"
                           "        <value type=\"int\" value=\"1\"/>\n"
                           "        <value type=\"int\" value=\"2\"/>\n"
                           "      </property>\n"
                           "    </property>\n"
                           "  </property>\n"
                           "  <property name=\"plugins\" type=\"empty\">\n"
                           "    <property name=\"plugin-1\" type=\"string\" value=\"separator\">\n"
                           "      <property name=\"expand\" type=\"bool\" value=\"true\"/>\n"
                           "      <property name=\"style\" type=\"uint\" value=\"0\"/>\n"
                           "    </property>\n"
                           "    <property name=\"plugin-2\" type=\"string\" value=\"systray\"/>\n"
                           "  </property>\n"
                           "</channel>\n")
                // Snap positions: 11 along the top, 12 along the bottom.
                .arg(top ? 11 : 12)
                .arg(thickness)
                .toUtf8());
        return;
    }
    TrayTest::writeFile(config + QStringLiteral("/lxqt/panel.conf"),
                        QStringLiteral("panels=panel1\n\n"
                                       "[panel1]\n"
                                       "plugins=spacer,statusnotifier\n"
                                       "position=%1\n"
                                       "desktop=0\n"
                                       "panelSize=%2\n"
                                       "iconSize=%3\n\n"
                                       "[spacer]\n"
                                       "type=spacer\n"
                                       "expandable=true\n\n"
                                       "[statusnotifier]\n"
                                       "type=statusnotifier\n"
                                       "alignment=Right\n")
                            .arg(top ? QStringLiteral("Top") : QStringLiteral("Bottom"))
                            .arg(thickness)
                            .arg(thickness - 6)
                            .toUtf8());
}

// The panel for the life of the object.
class Host {
public:
    // Starts it once the bus runs and waits until its status tray has
    // registered as the watcher's host.
    bool start(const XDesk::SessionBus& bus, Panel panel, bool top, int thickness, QString* error) {
        const char* program = panelProgram(panel);
        if (!tavro_test::haveTool(program)) {
            *error = QStringLiteral("missing tool %1 (run scripts/install-deps)").arg(QLatin1String(program));
            return false;
        }
        writePanelConfig(panel, top, thickness);
        // lxqt-panel is a Qt program: on the X display, whatever platform
        // the test itself runs on.
        const bool platformSet = qEnvironmentVariableIsSet("QT_QPA_PLATFORM");
        const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
        qputenv("QT_QPA_PLATFORM", "xcb");
        mPanel = std::make_unique<XDesk::LoggedChild>(
            std::vector<std::string>{program},
            TrayTest::root().path() + QStringLiteral("/%1.log").arg(QLatin1String(program)));
        if (platformSet)
            qputenv("QT_QPA_PLATFORM", platform);
        else
            qunsetenv("QT_QPA_PLATFORM");
        const QDBusConnection c = connection(bus);
        const bool up = XDesk::waitPlain([&] {
            return property(c, KWatcher, KWatcherPath, KWatcher,
                            QStringLiteral("IsStatusNotifierHostRegistered"))
                .toBool();
        });
        if (!up) *error = QStringLiteral("%1 registered no host: %2").arg(QLatin1String(program), output());
        return up;
    }
    QString output() const { return mPanel ? mPanel->output().trimmed().right(2000) : QString(); }
    bool running() const { return mPanel && mPanel->running(); }

private:
    std::unique_ptr<XDesk::LoggedChild> mPanel;
};

// An item the watcher lists: its bus name and object path.
struct ItemRef {
    QString service;
    QString path;
    bool operator==(const ItemRef& o) const { return service == o.service && path == o.path; }
};

// The items the watcher lists ("service" or "service/path" each).
inline QList<ItemRef> registeredItems(const QDBusConnection& bus) {
    QList<ItemRef> out;
    const QStringList listed =
        property(bus, KWatcher, KWatcherPath, KWatcher, QStringLiteral("RegisteredStatusNotifierItems"))
            .toStringList();
    for (const QString& entry : listed) {
        const qsizetype slash = entry.indexOf(QLatin1Char('/'));
        out.append(slash < 0 ? ItemRef{entry, QStringLiteral("/StatusNotifierItem")}
                             : ItemRef{entry.left(slash), entry.mid(slash)});
    }
    return out;
}

// One picture of IconPixmap: width, height and the ARGB bytes.
struct Picture {
    int width = 0;
    int height = 0;
    QByteArray argb;
    bool operator==(const Picture& o) const {
        return width == o.width && height == o.height && argb == o.argb;
    }
    bool operator!=(const Picture& o) const { return !(*this == o); }
    // Pixels with some alpha: 0 for a picture the host draws as nothing.
    int drawn() const {
        int n = 0;
        for (qsizetype i = 0; i + 3 < argb.size(); i += 4)
            if (quint8(argb[i]) > 0) ++n;
        return n;
    }
};

// The item's pictures as the host reads them; empty when it has none or
// cannot be read.
inline QList<Picture> iconPixmap(const QDBusConnection& bus, const ItemRef& item) {
    QList<Picture> out;
    const QVariant value = property(bus, item.service, item.path, KItem, QStringLiteral("IconPixmap"));
    if (!value.canConvert<QDBusArgument>()) return out;
    const QDBusArgument argument = value.value<QDBusArgument>();
    argument.beginArray();
    while (!argument.atEnd()) {
        Picture p;
        argument.beginStructure();
        argument >> p.width >> p.height >> p.argb;
        argument.endStructure();
        out.append(p);
    }
    argument.endArray();
    return out;
}

// Calls the item's Activate at that point of the root window, as its host
// does for a click there.
inline bool activate(const QDBusConnection& bus, const ItemRef& item, const QPoint& at) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(item.service, item.path, KItem, QStringLiteral("Activate"));
    call << at.x() << at.y();
    return bus.call(call, QDBus::Block, 2000).type() == QDBusMessage::ReplyMessage;
}

}  // namespace NotifierDesk
