.pragma library

// The Guide's arrow in the coordinates of its effect layers, whose x = 0 is
// the arrow's base: the cubic curve from the base (0, 105) to the tip (50, 5)
// through (15, 55) and (50, 65). The curve is the same wherever the status
// item is, so one table of its arc length serves every Guide: fractions of
// the length are what the drawing, trimming and placement use.

var base = { x: 0, y: 105 }
var tip = { x: 50, y: 5 }
var c1 = { x: 15, y: 55 }
var c2 = { x: 50, y: 65 }

var samples = 64

function bezier(t) {
    var u = 1 - t
    var a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t
    return { x: a * base.x + b * c1.x + c * c2.x + d * tip.x,
             y: a * base.y + b * c1.y + c * c2.y + d * tip.y }
}

// params[i] at lengths[i] / total, for i = 0 .. samples.
var params = []
var lengths = []
var total = 0
;(function () {
    var previous = bezier(0)
    params.push(0)
    lengths.push(0)
    for (var i = 1; i <= samples; ++i) {
        var t = i / samples
        var p = bezier(t)
        total += Math.sqrt((p.x - previous.x) * (p.x - previous.x) + (p.y - previous.y) * (p.y - previous.y))
        params.push(t)
        lengths.push(total)
        previous = p
    }
})()

// The curve's parameter at fraction f of its length.
function paramAt(f) {
    var target = Math.max(0, Math.min(1, f)) * total
    var lo = 0, hi = samples
    while (hi - lo > 1) {
        var mid = (lo + hi) >> 1
        if (lengths[mid] < target) lo = mid; else hi = mid
    }
    var span = lengths[hi] - lengths[lo]
    var w = span > 0 ? (target - lengths[lo]) / span : 0
    return params[lo] + w * (params[hi] - params[lo])
}

// The point at fraction f of the length.
function at(f) {
    var p = bezier(paramAt(f))
    return Qt.point(p.x, p.y)
}

// The curve between fractions a and b of its length, as points; a single
// point when the interval is empty.
function trimmed(a, b) {
    a = Math.max(0, Math.min(1, a))
    b = Math.max(0, Math.min(1, b))
    if (b <= a) return [at(b)]
    var out = [at(a)]
    var ta = paramAt(a), tb = paramAt(b)
    for (var i = 1; i < samples; ++i) {
        var t = i / samples
        if (t > ta && t < tb) {
            var p = bezier(t)
            out.push(Qt.point(p.x, p.y))
        }
    }
    out.push(at(b))
    return out
}

// A fin's end: length 5 at the angle (degrees, ±47) around the direction
// from the tip towards the second control point, grown by progress.
function finEnd(angle, progress) {
    var dx = c2.x - tip.x, dy = c2.y - tip.y
    var n = Math.sqrt(dx * dx + dy * dy)
    var r = angle * Math.PI / 180
    var ux = (dx * Math.cos(r) - dy * Math.sin(r)) / n
    var uy = (dx * Math.sin(r) + dy * Math.cos(r)) / n
    return Qt.point(tip.x + 5 * progress * ux, tip.y + 5 * progress * uy)
}
