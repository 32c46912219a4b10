#include "engine/core/SessionAdmission.h"

#include <QHostAddress>

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

namespace Tavro::Admission {

namespace {

using Stage = Place::Stage;

std::string ms(int64_t value) {
    return std::to_string(value) + " ms";
}

// A session's silence for the log: how long since its client last showed
// work (then `worked`), or, when it never has, that it never worked since
// it came, so that a figure never suggests work it did not do.
std::string silence(const Place& p, const char* worked) {
    if (p.workedMs < 0) return "never worked in the " + ms(p.silentMs) + " since it came";
    return ms(p.silentMs) + worked;
}

bool inHandshake(const Place& p) {
    return p.stage != Stage::Session;
}

// The places being weighed: those that hold one (not ending, not over USB,
// not the newcomer) and are not chosen to give way already.
class Weighing {
public:
    Weighing(const std::vector<Place>& places, Decision& decision, const void* newcomer = nullptr)
        : mPlaces(places), mDecision(decision), mNewcomer(newcomer) {}

    bool alive(const Place& p) const {
        return !p.ending && !p.usb && p.session != mNewcomer &&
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

    // Places per host of those pred admits.
    template <typename Pred>
    std::map<std::string, int> perHost(Pred pred) const {
        std::map<std::string, int> counts;
        for (const Place& p : mPlaces)
            if (alive(p) && pred(p)) ++counts[p.host];
        return counts;
    }

    void end(const Place& p, std::string why) {
        mDecision.endings.push_back(Ending{p.session, std::move(why)});
    }

private:
    const std::vector<Place>& mPlaces;
    Decision& mDecision;
    const void* mNewcomer;
};

Decision refuse(std::string why) {
    Decision d;
    d.kind = Decision::Kind::Refuse;
    d.refusal = std::move(why);
    return d;
}

int countOf(const std::map<std::string, int>& counts, const std::string& host) {
    const auto found = counts.find(host);
    return found == counts.end() ? 0 : found->second;
}

// Which handshake goes first of those that may: one whose client has sent
// nothing, then the oldest.
auto handshakeOrder(const Place& p) {
    return std::make_pair(!p.answered, p.ageMs);
}

// A handshake whose client's time runs may give way; so may a trial, whose
// handshake is done and which the server has placed: it waits only for its
// client's claim.
bool mayLoseHandshake(const Place& p) {
    return p.stage == Stage::Trial || (p.stage == Stage::Handshake && !p.serverAtWork);
}

std::string describeHandshake(const Place& p) {
    const char* what = p.stage == Stage::Trial ? "trial" : p.answered ? "handshake" : "silent handshake";
    return std::string(what) + " of " + ms(p.ageMs) + " from " + p.host;
}

// The handshake that makes room for a newcomer from host when every
// handshake place is taken: one of the host holding the most handshakes, or
// of host itself when it holds as many; null when none may go. evenServerWork:
// one that waits for the server may go too.
const Place* handshakeToEnd(const Weighing& w, const std::string& host, bool evenServerWork) {
    const std::map<std::string, int> counts = w.perHost(inHandshake);
    int most = 0;
    for (const auto& [name, n] : counts)
        most = std::max(most, n);
    const bool mine = countOf(counts, host) >= most;
    return w.best(
        [&](const Place& p) {
            return (evenServerWork ? inHandshake(p) : mayLoseHandshake(p)) &&
                   (mine ? p.host == host : counts.at(p.host) == most);
        },
        handshakeOrder);
}

// Ends a session of the busiest host (the one silent longest of the hosts
// holding the most sessions) when that host holds at least two more than
// host: a host then gives up a place to one that holds fewer. False when no
// host holds that many.
bool endForFairShare(Weighing& w, const std::string& host, const std::string& cause) {
    const auto isSession = [](const Place& p) { return p.stage == Stage::Session; };
    const std::map<std::string, int> counts = w.perHost(isSession);
    const int held = countOf(counts, host);
    int most = 0;
    for (const auto& [name, n] : counts)
        most = std::max(most, n);
    if (most < held + 2) return false;
    const Place* quiet =
        w.best([&](const Place& p) { return isSession(p) && !p.tablet && counts.at(p.host) == most; },
               [](const Place& p) { return p.silentMs; });
    if (!quiet) return false;
    w.end(*quiet, "ending the session silent longest (" + silence(*quiet, "") + ") from " + quiet->host +
                      ", which holds " + std::to_string(most) + " sessions, for a newcomer from " + host +
                      ", which holds " + std::to_string(held) + ": " + cause);
    return true;
}

// A session silent for the limit that gives way to a newcomer from host:
// one of host's own, or of a host that would still hold at least as many
// sessions as host once the newcomer is in; the busiest host's first, then
// the one silent longest. Null when none may.
const Place* silentToEnd(const Weighing& w, const std::string& host, const Limits& limits) {
    const auto isSession = [](const Place& p) { return p.stage == Stage::Session; };
    const std::map<std::string, int> counts = w.perHost(isSession);
    const int mine = countOf(counts, host);
    return w.best(
        [&](const Place& p) {
            return isSession(p) && !p.tablet && p.silentMs >= limits.silentMs &&
                   (p.host == host || counts.at(p.host) >= mine + 1);
        },
        [&](const Place& p) { return std::make_pair(counts.at(p.host), p.silentMs); });
}

}  // namespace

std::string hostKey(const QString& peerAddress, const std::string& linkAddress) {
    QHostAddress address(peerAddress);
    if (address.isNull()) return {};
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped);
    if (mapped) return QHostAddress(v4).toString().toStdString();
    if (address.protocol() != QAbstractSocket::IPv6Protocol || address.isLoopback())
        return address.toString().toStdString();
    if (!linkAddress.empty()) return "link " + linkAddress;
    // Off the Mac's link, or on it without a neighbour entry: the network.
    // A link-local address without one stands only for itself, as every
    // link shares fe80::/64.
    if (address.isLinkLocal()) {
        address.setScopeId(QString());
        return address.toString().toStdString();
    }
    Q_IPV6ADDR bytes = address.toIPv6Address();
    for (int i = 8; i < 16; ++i)
        bytes[i] = 0;
    return QHostAddress(bytes).toString().toStdString() + "/64";
}

Decision admit(const std::vector<Place>& places, const std::string& host, bool usb, bool recoveryPending,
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

    // One host's places: its own handshake gives way to its newer one; its
    // sessions never do.
    const auto mine = [&](const Place& p) { return p.host == host; };
    const int held = w.count(mine);
    if (held >= limits.perHost) {
        const Place* own =
            w.best([&](const Place& p) { return mine(p) && mayLoseHandshake(p); }, handshakeOrder);
        // The others are sessions, or about to be (their handshake waits for the server).
        if (!own)
            return refuse(std::to_string(held) + " sessions from this host open (the limit for one host)");
        w.end(*own, "ending the " + describeHandshake(*own) + " for a newer connection from that host: " +
                        std::to_string(held) + " places from it (the limit for one host)");
    }

    // Every handshake place: the host holding the most gives one up. While
    // the tablet's session waits, the newcomer may be the tablet: it gets a
    // place to claim in even when every handshake waits for the server.
    const int shaking = w.count(inHandshake);
    if (shaking >= limits.handshakes) {
        const Place* gone = handshakeToEnd(w, host, false);
        if (!gone && recoveryPending) gone = handshakeToEnd(w, host, true);
        if (!gone) return refuse(std::to_string(shaking) + " connections in their handshake (the limit)");
        w.end(*gone, "ending the " + describeHandshake(*gone) + " for a newcomer from " + host + ": " +
                         std::to_string(shaking) + " connections in their handshake (the limit)");
    }

    // Every session place: the newcomer may go on when a session could give
    // way to it once its handshake is done, or, while the tablet's session
    // waits, only to claim that session (Trial).
    d.kind = Decision::Kind::Admit;
    const int sessions = w.count([](const Place& p) { return p.stage == Stage::Session; });
    if (sessions >= limits.sessions) {
        Decision probe = d;
        Weighing could(places, probe);
        if (!endForFairShare(could, host, {}) && !silentToEnd(could, host, limits)) {
            if (!recoveryPending) return refuse(std::to_string(sessions) + " sessions open (the limit)");
            d.kind = Decision::Kind::Trial;
        }
    }
    return d;
}

Decision place(const std::vector<Place>& places, const void* newcomer, bool mayBeTablet,
               const Limits& limits) {
    Decision d;
    Weighing w(places, d, newcomer);
    std::string host;
    for (const Place& p : places)
        if (p.session == newcomer) host = p.host;

    const int sessions = w.count([](const Place& p) { return p.stage == Stage::Session; });
    if (sessions < limits.sessions) {
        d.kind = Decision::Kind::Admit;
        return d;
    }
    const std::string full = std::to_string(sessions) + " sessions open (the limit)";
    if (endForFairShare(w, host, full)) {
        d.kind = Decision::Kind::Admit;
        return d;
    }
    if (const Place* quiet = silentToEnd(w, host, limits)) {
        w.end(*quiet, "ending the session silent longest (" + silence(*quiet, " without work") + ") from " +
                          quiet->host + ": " + full);
        d.kind = Decision::Kind::Admit;
        return d;
    }
    if (mayBeTablet) {
        d.kind = Decision::Kind::Trial;
        return d;
    }
    return refuse(full);
}

Decision roomForTablet(const std::vector<Place>& places, const std::string& host, const Limits& limits) {
    Decision d;
    Weighing w(places, d);
    const auto isSession = [](const Place& p) { return p.stage == Stage::Session; };
    const int sessions = w.count(isSession);
    d.kind = Decision::Kind::Admit;
    if (sessions < limits.sessions) return d;
    const std::map<std::string, int> counts = w.perHost(isSession);
    const auto withoutWork = [&](const Place& p) { return p.workedMs < 0 || p.workedMs >= limits.silentMs; };
    // Newcomers ended for want of a place come again and may take the place
    // of a silent session themselves, and what they take in then counts as
    // work: the places the tablet left fill with sessions that worked a
    // moment ago. Those connected since its link was lost may go too, after
    // every one without work, whatever they have done since: nothing sent
    // after the loss is the person's hand against the tablet (touched says
    // only what the person had touched before it).
    const Place* quiet = w.best(
        [&](const Place& p) {
            return isSession(p) && !p.tablet && !p.touched && (withoutWork(p) || p.sinceTabletLost);
        },
        [&](const Place& p) { return std::make_tuple(withoutWork(p), counts.at(p.host), p.silentMs); });
    const std::string full = std::to_string(sessions) + " sessions are open (the limit)";
    if (!quiet)
        return refuse(
            full + ", and every one was there before the tablet's link was lost and has worked in the last " +
            ms(limits.silentMs) + " or had the person's hand on it before then");
    const std::string cause = ": the tablet reclaimed its session from " + host + " and " + full;
    if (withoutWork(*quiet)) {
        w.end(*quiet, "ending the session silent longest (" + silence(*quiet, " without work") + ") from " +
                          quiet->host + cause);
    } else {
        w.end(*quiet, "ending the session that connected after the tablet's link was lost (" +
                          silence(*quiet, " without work") + ") from " + quiet->host + cause);
    }
    return d;
}

}  // namespace Tavro::Admission
