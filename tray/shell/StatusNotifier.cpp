// The status item on a StatusNotifier host (see StatusNotifier.h).
#include "tray/shell/StatusNotifier.h"

#include "tray/shell/Diag.h"

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QImage>
#include <QtEndian>

namespace StatusNotifier {

namespace {

// Serves as the watcher's bus name, as the name of its D-Bus interface and as the interface
// argument of the property read in hostRegistered().
const QString KWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString KWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString KItemPath = QStringLiteral("/StatusNotifierItem");
// How long a question to the watcher may take, in milliseconds: it
// answers at once unless it hangs.
constexpr int KAskMs = 500;

// Runs its body once per process, through the static initialiser. Item's constructor calls it
// before it exports its object, since QtDBus can marshal the icon and tool tip properties only
// when their types are registered.
void registerTypes() {
    static const bool done = [] {
        qDBusRegisterMetaType<Picture>();
        qDBusRegisterMetaType<Pictures>();
        qDBusRegisterMetaType<ToolTip>();
        return true;
    }();
    Q_UNUSED(done);
}

}  // namespace

Pictures picturesOf(const QPixmap& pixmap) {
    if (pixmap.isNull()) return {};
    // ARGB32 holds each pixel as one 32-bit value 0xAARRGGBB with the colours not premultiplied by
    // alpha, so the loop below can treat a row as an array of quint32.
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    Picture picture;
    picture.width = image.width();
    picture.height = image.height();
    // Four bytes a pixel, with the product widened before it is multiplied: a 22 x 22 picture
    // takes 1936 bytes. The loop fills this buffer exactly, so the size and the loop bounds must
    // change together.
    picture.argb.resize(qsizetype(image.width()) * image.height() * 4);
    auto* out = reinterpret_cast<quint32*>(picture.argb.data());
    for (int y = 0; y < image.height(); ++y) {
        const auto* row = reinterpret_cast<const quint32*>(image.constScanLine(y));
        // Puts alpha first in memory whatever the host's byte order: 0x80FF0000 becomes the bytes
        // 80 FF 00 00.
        for (int x = 0; x < image.width(); ++x)
            *out++ = qToBigEndian(row[x]);
    }
    return {picture};
}

bool hostRegistered() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    QDBusMessage ask = QDBusMessage::createMethodCall(
        KWatcher, KWatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    ask << KWatcher << QStringLiteral("IsStatusNotifierHostRegistered");
    // Blocks the calling thread without running the event loop, for KAskMs at most.
    const QDBusMessage reply = bus.call(ask, QDBus::Block, KAskMs);
    // An error reply, which is also what a timeout or an absent watcher gives, counts as no host.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
    // Properties.Get wraps its result in a D-Bus variant, so the bool is two steps down; a reply
    // of another type ends up as false.
    return reply.arguments().constFirst().value<QDBusVariant>().variant().toBool();
}

HostWatch::HostWatch(QObject* parent) : QObject(parent) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        // Reports the watcher's name gaining, losing or changing its owner, so a watcher that
        // starts after this object is noticed too.
        auto* owners = new QDBusServiceWatcher(KWatcher, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
        connect(owners, &QDBusServiceWatcher::serviceOwnerChanged, this, &HostWatch::recheck);
        for (const char* name : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"})
            bus.connect(KWatcher, KWatcherPath, KWatcher, QLatin1String(name), this, SLOT(recheck()));
    }
    // Asked after the owner watch is set up, so that a watcher coming or going in between still
    // leads to a recheck. This first value is not announced with changed().
    mRuns = hostRegistered();
}

// Asks the bus anew instead of working the state out from what called it, so repeated or
// overlapping notices do no harm: changed() is emitted only when the answer differs from the last.
void HostWatch::recheck() {
    const bool runs = hostRegistered();
    if (runs == mRuns) return;
    // Stored before the signal, so that a slot calling hostRuns() reads the new value.
    mRuns = runs;
    emit changed(runs);
}

// The item's interface on the bus. The host reads the properties when it
// takes the item in and again after each New* signal; Activate and
// ContextMenu carry the click's place.
class ItemAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Category READ category)
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Title READ id)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(int WindowId READ windowId)
    Q_PROPERTY(QString IconThemePath READ none)
    Q_PROPERTY(QDBusObjectPath Menu READ menu)
    Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
    Q_PROPERTY(QString IconName READ none)
    Q_PROPERTY(StatusNotifier::Pictures IconPixmap READ iconPixmap)
    Q_PROPERTY(QString OverlayIconName READ none)
    Q_PROPERTY(StatusNotifier::Pictures OverlayIconPixmap READ noPictures)
    Q_PROPERTY(QString AttentionIconName READ none)
    Q_PROPERTY(StatusNotifier::Pictures AttentionIconPixmap READ noPictures)
    Q_PROPERTY(QString AttentionMovieName READ none)
    Q_PROPERTY(StatusNotifier::ToolTip ToolTip READ toolTip)

public:
    // The item is both parent and data source, so mItem stays valid as long as the adaptor lives.
    // Relaying is off because Item emits the adaptor's signals itself.
    explicit ItemAdaptor(Item* item) : QDBusAbstractAdaptor(item), mItem(item) { setAutoRelaySignals(false); }

    QString category() const { return QStringLiteral("ApplicationStatus"); }
    QString id() const { return QCoreApplication::applicationName(); }
    // Computed from the item at each read, so setShown() has no second copy to keep in step.
    QString status() const { return mItem->shown() ? QStringLiteral("Active") : QStringLiteral("Passive"); }
    int windowId() const { return 0; }
    QString none() const { return QString(); }
    // No menu of the protocol's own: a click opens the tray's.
    QDBusObjectPath menu() const { return QDBusObjectPath(QStringLiteral("/NO_DBUSMENU")); }
    // False tells the host that the item handles Activate itself and is not merely a menu.
    bool itemIsMenu() const { return false; }
    Pictures iconPixmap() const { return mItem->pictures(); }
    Pictures noPictures() const { return {}; }
    ToolTip toolTip() const { return {QString(), {}, id(), QString()}; }

public slots:
    // Both kinds of click end in the same signal, so a receiver of activated() cannot tell which
    // button was used.
    void Activate(int x, int y) { emit mItem->activated(QPoint(x, y)); }
    void ContextMenu(int x, int y) { emit mItem->activated(QPoint(x, y)); }
    // This and Scroll accept the call and do nothing, so a host that sends them gets no
    // unknown-method error.
    void SecondaryActivate(int, int) {}
    void Scroll(int, const QString&) {}

signals:
    void NewTitle();
    void NewIcon();
    void NewAttentionIcon();
    void NewOverlayIcon();
    void NewToolTip();
    // Carries the new status along, unlike NewIcon, after which the host has to read the picture.
    void NewStatus(const QString& status);

private:
    Item* mItem;
};

Item::Item(QObject* parent) : QObject(parent) {
    registerTypes();
    // Numbers the connections within the process: the first item gets "tavro-status-item-1", the
    // next "tavro-status-item-2". QtDBus would hand back the same connection for a repeated name.
    static int serial = 0;
    mConnectionName = QStringLiteral("tavro-status-item-%1").arg(++serial);
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, mConnectionName);
    // Created before the object is registered, because ExportAdaptors publishes the adaptors, and
    // before the early return, because setPicture() and setShown() use mAdaptor even when there is
    // no bus.
    mAdaptor = new ItemAdaptor(this);
    if (!bus.isConnected() || !bus.registerObject(KItemPath, this, QDBusConnection::ExportAdaptors)) {
        Diag::warn("tray") << QStringLiteral("the status item could not be put on the session bus: %1")
                                  .arg(bus.lastError().message());
        return;
    }
    // A watcher that comes (a host started or restarted) learns of the
    // item anew; one that goes forgets it.
    auto* watchers = new QDBusServiceWatcher(KWatcher, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    // The third argument is the new owner, empty when the watcher has gone. Either way the old
    // registration no longer counts; only a new owner is asked to take the item.
    connect(watchers, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& owner) {
                mRegistered = false;
                if (!owner.isEmpty()) registerWithWatcher();
            });
    // A watcher already running causes no owner change, so the first registration is made here.
    registerWithWatcher();
}

// Looks the connection up by name, takes the object off it, then closes it; the adaptor, a child,
// is deleted afterwards by QObject.
Item::~Item() {
    QDBusConnection bus(mConnectionName);
    bus.unregisterObject(KItemPath);
    QDBusConnection::disconnectFromBus(mConnectionName);
}

QString Item::service() const {
    return QDBusConnection(mConnectionName).baseService();
}

void Item::setPicture(const QPixmap& pixmap) {
    Pictures pictures = picturesOf(pixmap);
    // Compares sizes and pixels, so setting an identical picture sends nothing. A null pixmap
    // gives an empty list, which clears the icon.
    if (pictures == mPictures) return;
    // Must precede NewIcon: the host answers that signal by reading IconPixmap, which comes from
    // mPictures.
    mPictures = std::move(pictures);
    emit mAdaptor->NewIcon();
}

void Item::setShown(bool shown) {
    if (shown == mShown) return;
    // Must precede the signal, since status() derives its text from mShown.
    mShown = shown;
    emit mAdaptor->NewStatus(mAdaptor->status());
}

// Asks without blocking; mRegistered changes only when the reply arrives, so registered() can
// still be false just after construction.
void Item::registerWithWatcher() {
    QDBusConnection bus(mConnectionName);
    if (!bus.isConnected()) return;
    QDBusMessage call = QDBusMessage::createMethodCall(KWatcher, KWatcherPath, KWatcher,
                                                       QStringLiteral("RegisterStatusNotifierItem"));
    // Passes the connection's unique bus name, the same one service() returns.
    call << bus.baseService();
    // Parented to the item, so destroying the item first also drops the callback that uses it.
    auto* pending = new QDBusPendingCallWatcher(bus.asyncCall(call, KAskMs), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* answer) {
        // Deferred because the watcher is still emitting the signal being handled.
        answer->deleteLater();
        const QDBusPendingReply<> reply = *answer;
        mRegistered = !reply.isError();
        if (mRegistered)
            Diag::info("tray")
                << QStringLiteral("status item %1 registered with the StatusNotifier watcher").arg(service());
        else
            Diag::warn("tray") << QStringLiteral(
                                      "the StatusNotifier watcher did not take the status item: %1")
                                      .arg(reply.error().message());
    });
}

}  // namespace StatusNotifier

// Field order fixes the wire signature (iiay) and must match the reading operator below.
QDBusArgument& operator<<(QDBusArgument& argument, const StatusNotifier::Picture& picture) {
    argument.beginStructure();
    argument << picture.width << picture.height << picture.argb;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, StatusNotifier::Picture& picture) {
    argument.beginStructure();
    argument >> picture.width >> picture.height >> picture.argb;
    argument.endStructure();
    return argument;
}

// The nested list is written through Picture's operator, which gives (sa(iiay)ss); the order must
// stay the same in the reader.
QDBusArgument& operator<<(QDBusArgument& argument, const StatusNotifier::ToolTip& tip) {
    argument.beginStructure();
    argument << tip.iconName << tip.pictures << tip.title << tip.text;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, StatusNotifier::ToolTip& tip) {
    argument.beginStructure();
    argument >> tip.iconName >> tip.pictures >> tip.title >> tip.text;
    argument.endStructure();
    return argument;
}

#include "StatusNotifier.moc"
