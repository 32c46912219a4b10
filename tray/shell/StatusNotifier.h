#pragma once
// The status item on a StatusNotifier host: the desktop's tray protocol on
// the session bus, where a watcher ("org.kde.StatusNotifierWatcher") lists
// the items and the hosts registered with it (xfce4-panel's status tray,
// lxqt-panel, KDE Plasma's panel) draw them. A host reads the item's picture
// from its properties and passes the place of a click on it with Activate,
// in the root window's pixels; it tells nobody where it draws the item.
//
// Qt's own tray icon on such a host drops the click's place, so the item
// here is one of our own: the object "/StatusNotifierItem" on a session-bus
// connection of its own (so that two items never share an object path, and
// the host forgets an item the moment its connection goes), registered
// with the watcher, again whenever a watcher comes.
//
// Threads: main thread.

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPixmap>
#include <QPoint>
#include <QString>

class QDBusArgument;

namespace StatusNotifier {

// One picture as the protocol carries it (IconPixmap's a(iiay)): width,
// height and the pixels row by row, each ARGB in network byte order.
struct Picture {
    int width = 0;
    int height = 0;
    QByteArray argb;
    bool operator==(const Picture& o) const {
        return width == o.width && height == o.height && argb == o.argb;
    }
};
using Pictures = QList<Picture>;

// The picture in the protocol's form, at its own size in pixels; none for
// a null pixmap.
Pictures picturesOf(const QPixmap& pixmap);

// The tool tip (ToolTip's (sa(iiay)ss)): icon name, pictures, title, text.
struct ToolTip {
    QString iconName;
    Pictures pictures;
    QString title;
    QString text;
};

// Whether a watcher runs on the session bus and a host has registered with
// it; false without a session bus. Asks the bus (at most half a second).
bool hostRegistered();

// Follows the watcher and its hosts: changed() whenever hostRuns() may
// have changed (a watcher came or went, a host registered or went).
class HostWatch : public QObject {
    Q_OBJECT
public:
    explicit HostWatch(QObject* parent = nullptr);
    // As last heard; asked of the bus at construction and at every change.
    bool hostRuns() const { return mRuns; }

signals:
    void changed(bool hostRuns);

private:
    void recheck();
    bool mRuns = false;
};

class ItemAdaptor;

class Item : public QObject {
    Q_OBJECT
public:
    // An item titled with the application's name, shown ("Active").
    explicit Item(QObject* parent = nullptr);
    ~Item() override;
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;

    // What the host draws; NewIcon tells it.
    void setPicture(const QPixmap& pixmap);
    const Pictures& pictures() const { return mPictures; }
    // "Active" or "Passive" (a host may leave a passive item out).
    void setShown(bool shown);
    bool shown() const { return mShown; }
    // The watcher has taken the item in.
    bool registered() const { return mRegistered; }
    // The bus name the watcher knows the item by.
    QString service() const;

signals:
    // The person clicked the item (Activate, or ContextMenu for the other
    // button) at that point of the root window, in device pixels.
    void activated(const QPoint& at);

private:
    friend class ItemAdaptor;
    void registerWithWatcher();

    QString mConnectionName;
    ItemAdaptor* mAdaptor = nullptr;
    Pictures mPictures;
    bool mShown = true;
    bool mRegistered = false;
};

}  // namespace StatusNotifier

Q_DECLARE_METATYPE(StatusNotifier::Picture)
Q_DECLARE_METATYPE(StatusNotifier::ToolTip)

QDBusArgument& operator<<(QDBusArgument& argument, const StatusNotifier::Picture& picture);
const QDBusArgument& operator>>(const QDBusArgument& argument, StatusNotifier::Picture& picture);
QDBusArgument& operator<<(QDBusArgument& argument, const StatusNotifier::ToolTip& tip);
const QDBusArgument& operator>>(const QDBusArgument& argument, StatusNotifier::ToolTip& tip);
