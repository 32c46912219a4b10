#include "engine/core/SessionAdmission.h"

#include <QHostAddress>

#include <algorithm>
#include <map>

namespace Tavro::Admission {

namespace {

std::string ms(int64_t value) {
    return std::to_string(value) + " ms";
}

// The places being weighed: those that hold one (not ending, not over USB)
// and are not chosen to give way already.
class Weighing {
public:
    Weighing(const std::vector<Place>& places, Decision& decision) : mPlaces(places), mDecision(decision) {}

    bool alive(const Place& p) const {
        return !p.ending && !p.usb &&
               std::none_of(mDecision.endings.begin(), mDecision.endings.end(),
                            [&](const Ending& e) { return e.session == p.session; });
    }

    template <typename Pred>
    int count(Pred pred) const {
        int n = 0;
        for (const Place& p : mPlaces)
            n += alive(p) && pred(p) ? 1 : 0;
        return n;
    }

    // The first place of the greatest key among those pred admits.
    template <typename Pred, typename Key>
    const Place* best(Pred pred, Key key) const {
        const Place* found = nullptr;
        for (const Place& p : mPlaces) {
            if (!alive(p) || !pred(p)) continue;
            if (!found || key(p) > key(*found)) found = &p;
        }
        return found;
    }

    // Placed sessions (not on trial) per host.
    std::map<std::string, int> perHost() const {
        std::map<std::string, int> counts;
        for (const Place& p : mPlaces)
            if (alive(p) && !p.trial) ++counts[p.host];
        return counts;
    }

    void end(const Place& p, std::string why) {
        mDecision.endings.push_back(Ending{p.session, std::move(why)});
    }

private:
    const std::vector<Place>& mPlaces;
    Decision& mDecision;
};

Decision refuse(std::string why) {
    Decision d;
    d.kind = Decision::Kind::Refuse;
    d.refusal = std::move(why);
    return d;
}

// Ends a session of the busiest host (the one silent longest of the hosts
// holding the most places) when that host holds at least two more places
// than host: a host then gives up a place to one that holds fewer. False
// when no host holds that many.
bool endForFairShare(Weighing& w, const std::string& host, const std::string& cause) {
    const std::map<std::string, int> counts = w.perHost();
    const auto mine = counts.find(host);
    const int held = mine == counts.end() ? 0 : mine->second;
    int most = 0;
    for (const auto& [name, n] : counts)
        most = std::max(most, n);
    if (most < held + 2) return false;
    const Place* quiet =
        w.best([&](const Place& p) { return !p.trial && !p.tablet && counts.at(p.host) == most; },
               [](const Place& p) { return p.silentMs; });
    if (!quiet) return false;
    w.end(*quiet, "ending the session silent longest (" + ms(quiet->silentMs) + ") from " + quiet->host +
                      ", which holds " + std::to_string(most) + " sessions, for a newcomer from " + host +
                      ", which holds " + std::to_string(held) + ": " + cause);
    return true;
}

}  // namespace

std::string hostKey(const QString& peerAddress) {
    QHostAddress address(peerAddress);
    if (address.isNull()) return {};
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    if (mapped) return QHostAddress(v4).toString().toStdString();
    if (address.protocol() != QAbstractSocket::IPv6Protocol) return address.toString().toStdString();
    Q_IPV6ADDR bytes = address.toIPv6Address();
    for (int i = 8; i < 16; ++i)
        bytes[i] = 0;
    return QHostAddress(bytes).toString().toStdString() + "/64";
}

Decision decide(const std::vector<Place>& places, const std::string& host, bool usb, bool recoveryPending,
                const Limits& limits) {
    Decision d;
    Weighing w(places, d);

    if (usb) {
        int open = 0;
        for (const Place& p : places)
            open += p.usb && !p.ending ? 1 : 0;
        if (open >= limits.usbSessions)
            return refuse(std::to_string(open) + " USB sessions open (the limit)");
        d.kind = Decision::Kind::Admit;
        return d;
    }

    const auto mineUnfinished = [&](const Place& p) { return p.unfinished && p.host == host; };
    const auto handshakeIdle = [](const Place& p) { return p.handshakeIdleMs; };
    const auto silence = [](const Place& p) { return p.silentMs; };

    // One host's handshakes: its own stalled one may give way to it.
    const int mineSetting = w.count(mineUnfinished);
    if (mineSetting >= limits.handshakesPerHost) {
        const Place* stale = w.best(mineUnfinished, handshakeIdle);
        if (!stale || stale->handshakeIdleMs < limits.handshakeIdleMs)
            return refuse(std::to_string(mineSetting) +
                          " connections from this host still in their setup (the limit for one host)");
        w.end(*stale, "ending the unfinished handshake idle longest (" + ms(stale->handshakeIdleMs) +
                          ") from " + host + ": " + std::to_string(mineSetting) +
                          " connections from that host are in their setup (the limit for one host)");
    }

    // One host's sessions: its own silent one may give way to it.
    const auto mine = [&](const Place& p) { return p.host == host; };
    const int held = w.count(mine);
    if (held >= limits.sessionsPerHost) {
        const Place* quiet = w.best([&](const Place& p) { return mine(p) && !p.tablet; }, silence);
        if (!quiet || quiet->silentMs < limits.silentMs)
            return refuse(std::to_string(held) + " sessions from this host open (the limit for one host)");
        w.end(*quiet, "ending the session silent longest (" + ms(quiet->silentMs) + " without work) from " +
                          host + ": " + std::to_string(held) +
                          " sessions from that host open (the limit for one host)");
    }

    // Every handshake: one idle for long enough gives way, a young one not.
    const auto unfinished = [](const Place& p) { return p.unfinished; };
    const int setting = w.count(unfinished);
    if (setting >= limits.handshakes) {
        const Place* stale = w.best(unfinished, handshakeIdle);
        if (!stale || stale->handshakeIdleMs < limits.handshakeIdleMs)
            return refuse(std::to_string(setting) + " connections still in their setup (the limit)");
        w.end(*stale, "ending the unfinished handshake idle longest (" + ms(stale->handshakeIdleMs) +
                          ") from " + stale->host + ": " + std::to_string(setting) +
                          " connections are in their setup (the limit)");
    }

    // Every place.
    const int placed = w.count([](const Place& p) { return !p.trial; });
    if (placed < limits.sessions) {
        d.kind = Decision::Kind::Admit;
        return d;
    }
    const std::string full = std::to_string(placed) + " sessions open (the limit)";
    if (endForFairShare(w, host, full)) {
        d.kind = Decision::Kind::Admit;
        return d;
    }
    // A session silent for long enough gives way: its own host's, or one
    // of a host that would still hold as many places as the newcomer's.
    const std::map<std::string, int> counts = w.perHost();
    const auto found = counts.find(host);
    const int mineHeld = found == counts.end() ? 0 : found->second;
    const Place* quiet = w.best(
        [&](const Place& p) {
            return !p.trial && !p.tablet && p.silentMs >= limits.silentMs &&
                   (p.host == host || counts.at(p.host) >= mineHeld + 1);
        },
        [&](const Place& p) { return std::make_pair(counts.at(p.host), p.silentMs); });
    if (quiet) {
        w.end(*quiet, "ending the session silent longest (" + ms(quiet->silentMs) + " without work) from " +
                          quiet->host + ": " + full);
        d.kind = Decision::Kind::Admit;
        return d;
    }
    if (recoveryPending) {
        d.kind = Decision::Kind::Trial;
        return d;
    }
    return refuse(full);
}

Ending roomForTablet(const std::vector<Place>& places, const std::string& host, const Limits& limits) {
    Decision d;
    Weighing w(places, d);
    const int placed = w.count([](const Place& p) { return !p.trial; });
    if (placed < limits.sessions) return {};
    const std::string cause =
        "the tablet reclaimed its session and " + std::to_string(placed) + " sessions are open (the limit)";
    if (!endForFairShare(w, host, cause)) {
        const Place* quiet = w.best([](const Place& p) { return !p.trial && !p.tablet; },
                                    [](const Place& p) { return p.silentMs; });
        if (!quiet) return {};
        w.end(*quiet, "ending the session silent longest (" + ms(quiet->silentMs) + ") from " + quiet->host +
                          ": " + cause);
    }
    return d.endings.front();
}

}  // namespace Tavro::Admission
