// The capture world file: failures, options, display ops, and the simulated
// pictures those ops draw.
#include "platform/capture/CaptureSim.h"

#include "platform/capture/CaptureWorld.h"
#include "platform/world/World.h"

#include <algorithm>
#include <string>

namespace platform::capture {
namespace sim {
namespace {

using world::Json;

// JSON object keys are strings, so display 7 is stored under "7".
std::string key(uint32_t display) {
    return std::to_string(display);
}

// The order x1, y1, x2, y2 is the one opFrom reads back by index.
Json rectJson(PixelRect r) {
    Json a = Json::array();
    for (const int32_t v : {r.x1, r.y1, r.x2, r.y2})
        a.push(Json(v));
    return a;
}

// Appends an op to the display's list with the next seq.
bool addOp(uint32_t display, Json op) {
    // The next seq is worked out inside the update, from the ops stored at that moment. It is one
    // above the highest, not the last: seqs 1, 5, 2 give 6, and an empty list gives 1.
    const bool ok = world::update(KWorldFile, [&](Json& root) {
        const Json& list = root["displays"][key(display)]["ops"];
        int64_t seq = 0;
        for (const Json& o : list.items())
            seq = std::max(seq, o["seq"].toInt());
        op.set("seq", Json(seq + 1));
        // Each level is taken out, changed and set back into its parent, innermost first. Leaving
        // out one of the set calls would lose the new op.
        Json displays = root["displays"];
        Json entry = displays[key(display)];
        Json ops = entry["ops"];
        ops.push(std::move(op));
        entry.set("ops", std::move(ops));
        displays.set(key(display), std::move(entry));
        root.set("displays", std::move(displays));
    });
    // Runs after the update has returned, whether or not it succeeded. The other functions here
    // that edit the file do the same, except takeFailure.
    world_::changedHere();
    return ok;
}

// Hands the display's entry to change and stores the result. Keys that change does not set, such
// as the ops, stay in place.
bool editDisplay(uint32_t display, const std::function<void(Json&)>& change) {
    const bool ok = world::update(KWorldFile, [&](Json& root) {
        Json displays = root["displays"];
        Json entry = displays[key(display)];
        change(entry);
        displays.set(key(display), std::move(entry));
        root.set("displays", std::move(displays));
    });
    world_::changedHere();
    return ok;
}

}  // namespace

// Replaces the whole record for this call, including what was left of an earlier count. A positive
// times is used up by takeFailure; with 0 or less the failure stays until it is cleared.
bool setFailure(const std::string& call, const Failure& failure) {
    const bool ok = world::update(KWorldFile, [&](Json& root) {
        Json failures = root["failures"];
        Json f = Json::object();
        f.set("error", Json(int64_t(failure.error)));
        f.set("description", failure.description);
        f.set("delayMs", failure.delayMs);
        f.set("never", failure.never);
        f.set("times", failure.times);
        failures.set(call, std::move(f));
        root.set("failures", std::move(failures));
    });
    world_::changedHere();
    return ok;
}

bool clearFailure(const std::string& call) {
    const bool ok = world::update(KWorldFile, [&](Json& root) {
        Json failures = root["failures"];
        failures.remove(call);
        root.set("failures", std::move(failures));
    });
    world_::changedHere();
    return ok;
}

// Fetches the failure set for a call and uses up one of its times. With times 3 the first take
// stores 2, the second stores 1, and the third removes the record but still returns true; the
// fourth returns false. The caller sees the count as it was before its own take. When nothing is
// set, *failure is not written.
bool takeFailure(const std::string& call, Failure* failure) {
    bool found = false;
    world::update(KWorldFile, [&](Json& root) {
        const Json& f = root["failures"][call];
        if (!f.isObject()) return;
        found = true;
        failure->error = long(f["error"].toInt());
        failure->description = f["description"].toString();
        failure->delayMs = int(f["delayMs"].toInt());
        failure->never = f["never"].toBool();
        failure->times = int(f["times"].toInt());
        if (failure->times > 0) {
            Json failures = root["failures"];
            if (failure->times == 1) {
                failures.remove(call);
            } else {
                // Copied whole, so that only the count differs in the stored record.
                Json counted = f;
                counted.set("times", failure->times - 1);
                failures.set(call, std::move(counted));
            }
            root.set("failures", std::move(failures));
        }
    });
    return found;
}

// Keys that are absent, as after reset, give the defaults: framework, ten-bit and shm on, no
// missing symbols and a stopAckMs of 0.
Options options() {
    Json root;
    world::read(KWorldFile, &root);
    Options o;
    o.framework = root["framework"].toBool(true);
    for (const Json& name : root["missingSymbols"].items())
        o.missingSymbols.push_back(name.toString());
    o.tenBit = root["tenBit"].toBool(true);
    o.stopAckMs = int(root["stopAckMs"].toInt(0));
    o.shm = root["shm"].toBool(true);
    return o;
}

// Writes each of the options, so a caller who wants to change one should start from options().
// Failures and displays in the same file are kept.
bool setOptions(const Options& o) {
    const bool ok = world::update(KWorldFile, [&](Json& root) {
        root.set("framework", o.framework);
        Json names = Json::array();
        for (const std::string& name : o.missingSymbols)
            names.push(Json(name));
        root.set("missingSymbols", std::move(names));
        root.set("tenBit", o.tenBit);
        root.set("stopAckMs", o.stopAckMs);
        root.set("shm", o.shm);
    });
    world_::changedHere();
    return ok;
}

bool fill(uint32_t display, PixelRect rect, uint32_t argb) {
    Json op = Json::object();
    op.set("kind", "fill");
    op.set("rect", rectJson(rect));
    // Widened without a sign: opaque black, 0xFF000000, is stored as 4278190080, and opFrom
    // narrows it to the same 32 bits.
    op.set("argb", Json(int64_t(argb)));
    return addOp(display, std::move(op));
}

// The rectangle is the source, and dx and dy lead to the destination. Nothing is clipped here, as
// the picture's size is known only when the op is applied.
bool move(uint32_t display, PixelRect rect, int32_t dx, int32_t dy) {
    Json op = Json::object();
    op.set("kind", "move");
    op.set("rect", rectJson(rect));
    op.set("dx", dx);
    op.set("dy", dy);
    return addOp(display, std::move(op));
}

// Takes a seq like a drawing op, but Picture::apply leaves the pixels alone for it, as it does for
// idle.
bool blank(uint32_t display) {
    Json op = Json::object();
    op.set("kind", "blank");
    return addOp(display, std::move(op));
}

bool idle(uint32_t display) {
    Json op = Json::object();
    op.set("kind", "idle");
    return addOp(display, std::move(op));
}

bool stopStreams(uint32_t display, long error, const std::string& description) {
    return editDisplay(display, [&](Json& entry) {
        Json stop = Json::object();
        // The number rises with each stop, so two stops with the same error can still be told
        // apart. The first one gets 1.
        stop.set("seq", entry["stop"]["seq"].toInt() + 1);
        stop.set("error", Json(int64_t(error)));
        stop.set("description", description);
        entry.set("stop", std::move(stop));
    });
}

bool setDisplayOptions(uint32_t display, const DisplayOptions& o) {
    return editDisplay(display, [&](Json& entry) {
        entry.set("surfaceless", o.surfaceless);
        entry.set("failLocks", o.failLocks);
        // Built afresh, not edited, so that a contentRect from an earlier call disappears when
        // hasContentRect is now false. Its presence is how displayOptionsFrom recovers that flag.
        Json a = Json::object();
        a.set("none", o.noAttachments);
        a.set("noStatus", o.noStatus);
        a.set("noImage", o.noImage);
        Json omit = Json::array();
        for (const std::string& name : o.omit)
            omit.push(Json(name));
        a.set("omit", std::move(omit));
        a.set("dirtyRectsNotArray", o.dirtyRectsNotArray);
        a.set("dictionaryRects", o.dictionaryRects);
        a.set("otherElement", o.otherElement);
        if (o.hasContentRect) {
            Json r = Json::array();
            for (const double v : o.contentRect)
                r.push(Json(v));
            a.set("contentRect", std::move(r));
        }
        a.set("contentScale", o.contentScale);
        a.set("scaleFactor", o.scaleFactor);
        a.set("dirtyScale", o.dirtyScale);
        entry.set("attachments", std::move(a));
    });
}

DisplayOptions displayOptions(uint32_t display) {
    Json root;
    world::read(KWorldFile, &root);
    return world_::displayOptionsFrom(root["displays"][key(display)]);
}

// Replaces the whole file with an empty value: failures, options and displays all go, and seqs
// start at 1 again.
bool reset() {
    const bool ok = world::write(KWorldFile, Json());
    world_::changedHere();
    return ok;
}

// A pattern that depends on position and display, so a shifted picture or one from another display
// generally differs. Each channel wraps at 256 and alpha is full. For display 1 at x 10, y 4: red
// is 30 + 40 = 70, green 20, blue 14 + 17 = 31, giving 0xFF46141F.
uint32_t picturePixel(uint32_t display, int32_t x, int32_t y) {
    const uint32_t r = uint32_t(x * 3 + int32_t(display) * 40) & 0xFF;
    const uint32_t g = uint32_t(y * 5) & 0xFF;
    const uint32_t b = uint32_t((x ^ y) + int32_t(display) * 17) & 0xFF;
    return 0xFF000000u | r << 16 | g << 8 | b;
}

// Starts from the untouched pattern and replays the stored ops in list order, which is seq order
// because addOp appends. Ops of an unknown kind are skipped. The result holds width times height
// pixels, row by row.
std::vector<uint32_t> expectedPicture(uint32_t display, int32_t width, int32_t height) {
    world_::Picture picture;
    picture.reset(display, width, height);
    Json root;
    world::read(KWorldFile, &root);
    for (const Json& op : root["displays"][key(display)]["ops"].items()) {
        world_::Op parsed;
        if (world_::opFrom(op, &parsed)) picture.apply(parsed, nullptr);
    }
    return picture.pixels;
}

}  // namespace sim

namespace world_ {

sim::DisplayOptions displayOptionsFrom(const world::Json& entry) {
    sim::DisplayOptions o;
    o.surfaceless = entry["surfaceless"].toBool();
    o.failLocks = int(entry["failLocks"].toInt());
    const world::Json& a = entry["attachments"];
    o.noAttachments = a["none"].toBool();
    o.noStatus = a["noStatus"].toBool();
    o.noImage = a["noImage"].toBool();
    for (const world::Json& name : a["omit"].items())
        o.omit.push_back(name.toString());
    o.dirtyRectsNotArray = a["dirtyRectsNotArray"].toBool();
    o.dictionaryRects = a["dictionaryRects"].toBool();
    o.otherElement = a["otherElement"].toBool();
    // A list of another length counts as no rectangle, and the flag stays false.
    if (a["contentRect"].size() == 4) {
        o.hasContentRect = true;
        for (size_t i = 0; i < 4; ++i)
            o.contentRect[i] = a["contentRect"][i].toDouble();
    }
    o.contentScale = a["contentScale"].toDouble(1.0);
    o.scaleFactor = a["scaleFactor"].toDouble(1.0);
    o.dirtyScale = a["dirtyScale"].toDouble(1.0);
    // Zero and negative values fall back to 1, so users of dirtyScale can rely on a positive
    // scale.
    if (o.dirtyScale <= 0) o.dirtyScale = 1.0;
    return o;
}

// An unknown kind gives false; by then only seq has been written to *op.
bool opFrom(const world::Json& json, Op* op) {
    const std::string kind = json["kind"].toString();
    op->seq = json["seq"].toInt();
    if (kind == "fill") {
        op->kind = Op::Kind::Fill;
    } else if (kind == "move") {
        op->kind = Op::Kind::Move;
    } else if (kind == "blank") {
        op->kind = Op::Kind::Blank;
    } else if (kind == "idle") {
        op->kind = Op::Kind::Idle;
    } else {
        return false;
    }
    // Read alike for each kind. Blank and idle ops are stored without these fields, and apply does
    // not look at them.
    const world::Json& r = json["rect"];
    op->rect = {int32_t(r[0].toInt()), int32_t(r[1].toInt()), int32_t(r[2].toInt()), int32_t(r[3].toInt())};
    op->argb = uint32_t(json["argb"].toInt());
    op->dx = int32_t(json["dx"].toInt());
    op->dy = int32_t(json["dy"].toInt());
    return true;
}

void Picture::reset(uint32_t id, int32_t w, int32_t h) {
    display = id;
    // A negative size becomes 0 and gives an empty picture.
    width = std::max(0, w);
    height = std::max(0, h);
    // The factors are widened before multiplying, so a large picture does not overflow 32 bits.
    // Old pixels that survive the resize are overwritten by the loop.
    pixels.resize(size_t(width) * size_t(height));
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x)
            pixels[size_t(y) * size_t(width) + size_t(x)] = sim::picturePixel(id, x, y);
    }
}

// Each edge is clamped by itself, so a rectangle wholly outside collapses: on a width of 100, x
// 120 to 150 becomes 100 to 100. An inverted rectangle is not turned round, so callers must check
// for an empty or negative extent.
sim::PixelRect Picture::clip(sim::PixelRect r) const {
    return {std::clamp(r.x1, 0, width), std::clamp(r.y1, 0, height), std::clamp(r.x2, 0, width),
            std::clamp(r.y2, 0, height)};
}

// Returns true if the op covered at least one pixel, even if the colours stayed the same. A fill
// sets *damaged even when its area is empty, a move only when something moved, and other ops leave
// it unwritten.
bool Picture::apply(const Op& op, sim::PixelRect* damaged) {
    if (op.kind == Op::Kind::Fill) {
        const sim::PixelRect r = clip(op.rect);
        for (int32_t y = r.y1; y < r.y2; ++y) {
            // The right edge is exclusive, and an inverted rectangle counts as zero pixels wide.
            std::fill_n(pixels.begin() + ptrdiff_t(size_t(y) * size_t(width) + size_t(r.x1)),
                        std::max(0, r.x2 - r.x1), op.argb);
        }
        if (damaged) *damaged = r;
        return r.x1 < r.x2 && r.y1 < r.y2;
    }
    if (op.kind == Op::Kind::Move) {
        // Only the part whose source and destination both lie on the picture moves.
        sim::PixelRect src = clip(op.rect);
        // The shifted rectangle is clipped again, then shifted back to find the matching source.
        // On a width of 100, x 80 to 100 moved by 10 would land on 90 to 110; it is cut to 90 to
        // 100, so the source becomes 80 to 90.
        sim::PixelRect dst = clip({src.x1 + op.dx, src.y1 + op.dy, src.x2 + op.dx, src.y2 + op.dy});
        src = {dst.x1 - op.dx, dst.y1 - op.dy, dst.x2 - op.dx, dst.y2 - op.dy};
        const int32_t w = dst.x2 - dst.x1;
        const int32_t h = dst.y2 - dst.y1;
        if (w <= 0 || h <= 0) return false;
        // Source and destination may overlap, so the block goes through a copy. Moving down by one
        // row directly would write row 0 over row 1 and then carry that same row on to row 2.
        std::vector<uint32_t> copy(size_t(w) * size_t(h));
        for (int32_t y = 0; y < h; ++y) {
            std::copy_n(pixels.begin() + ptrdiff_t(size_t(src.y1 + y) * size_t(width) + size_t(src.x1)), w,
                        copy.begin() + ptrdiff_t(size_t(y) * size_t(w)));
        }
        for (int32_t y = 0; y < h; ++y) {
            std::copy_n(copy.begin() + ptrdiff_t(size_t(y) * size_t(w)), w,
                        pixels.begin() + ptrdiff_t(size_t(dst.y1 + y) * size_t(width) + size_t(dst.x1)));
        }
        // Only the destination is reported: source pixels outside it keep their old values.
        if (damaged) *damaged = dst;
        return true;
    }
    return false;
}

}  // namespace world_
}  // namespace platform::capture
