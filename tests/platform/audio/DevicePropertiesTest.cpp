// What a device of the simulated audio world tells about itself beyond its
// streams: maker, model, sample rates, alive, running, hidden (the world's
// values, their defaults, and reads the world makes fail), and the system
// output device.
#include "platform/audio/AudioSim.h"
#include "platform/audio/Hal.h"
#include "tests/platform/OwnWorld.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace platform::audio {
namespace {

using world::Json;

// Checks device properties by writing a world, reading every property of a device into one Facts
// through factsOf, and comparing statuses and values separately. The values start at -1 or 9,
// which no test expects, so a read that leaves its output alone is noticed. The statuses need no
// start value because factsOf assigns all seven. The world must be written before factsOf is
// called.
struct Facts {
    int32_t makerStatus, modelStatus, rateStatus, ratesStatus, aliveStatus, runningStatus, hiddenStatus;
    std::string maker, model;
    double rate = -1;
    std::vector<RateRange> rates;
    uint32_t alive = 9, running = 9, hidden = 9;
};

// Goes on after a failed read, so one unreadable property does not hide the others.
Facts factsOf(ObjectId id) {
    Facts f;
    f.makerStatus = deviceManufacturer(id, &f.maker);
    f.modelStatus = deviceModelUid(id, &f.model);
    f.rateStatus = nominalSampleRate(id, &f.rate);
    f.ratesStatus = availableNominalSampleRates(id, &f.rates);
    f.aliveStatus = isAlive(id, &f.alive);
    f.runningStatus = isRunning(id, &f.running);
    f.hiddenStatus = isHidden(id, &f.hidden);
    return f;
}

class DeviceProperties : public ::testing::Test {
protected:
    tavro_test::OwnWorld mWorld{"tavro-device-properties"};
};

TEST_F(DeviceProperties, WorldValuesDefaultsAndUnreadableReads) {
    // Gives only an id and a uid, so the values checked for it further down are defaults.
    const Json plain = Json::object({{"id", Json(41)}, {"uid", Json("Plain")}});
    // The rates list mixes two forms: the single number 44100 is a range with equal ends, and the
    // pair 8000, 96000 is a minimum and a maximum.
    const Json full =
        Json::object({{"id", Json(42)},
                      {"maker", Json("Acme")},
                      {"model", Json("acme.1")},
                      {"rate", Json(96000)},
                      {"rates", Json::array({Json(44100), Json::array({Json(8000), Json(96000)})})},
                      {"alive", Json(false)},
                      {"running", Json(true)},
                      {"hidden", Json(true)}});
    // Names two properties whose reads fail. The rate and alive checks show that the device's
    // other properties still answer.
    const Json unreadable = Json::object({{"id", Json(43)},
                                          {"rate", Json(44100)},
                                          {"unreadable", Json::array({Json("rates"), Json("hidden")})}});
    ASSERT_TRUE(sim::write(Json::object({{"devices", Json::array({plain, full, unreadable})}})));

    const Facts p = factsOf(41);
    // The statuses are ORed together, so one nonzero status is enough to fail the check.
    EXPECT_EQ(p.makerStatus | p.modelStatus | p.rateStatus | p.ratesStatus, KNoError);
    EXPECT_EQ(p.maker, "");
    EXPECT_EQ(p.rate, 48000);
    // Without a rates list the device offers one range, 48000 to 48000, the same as its default
    // rate.
    ASSERT_EQ(p.rates.size(), 1u);
    EXPECT_EQ(p.rates[0].minimum, 48000);
    EXPECT_EQ(p.rates[0].maximum, 48000);
    EXPECT_EQ(p.alive, 1u);
    EXPECT_EQ(p.running, 0u);
    EXPECT_EQ(p.hidden, 0u);

    const Facts f = factsOf(42);
    EXPECT_EQ(f.maker, "Acme");
    EXPECT_EQ(f.model, "acme.1");
    EXPECT_EQ(f.rate, 96000);
    ASSERT_EQ(f.rates.size(), 2u);
    EXPECT_EQ(f.rates[0].minimum, 44100);
    EXPECT_EQ(f.rates[0].maximum, 44100);
    EXPECT_EQ(f.rates[1].minimum, 8000);
    EXPECT_EQ(f.rates[1].maximum, 96000);
    EXPECT_EQ(f.alive, 0u);
    EXPECT_EQ(f.running, 1u);
    EXPECT_EQ(f.hidden, 1u);

    const Facts u = factsOf(43);
    EXPECT_EQ(u.rateStatus, KNoError);
    EXPECT_EQ(u.rate, 44100);
    EXPECT_EQ(u.ratesStatus, KUnknownProperty);
    EXPECT_EQ(u.hiddenStatus, KUnknownProperty);
    EXPECT_EQ(u.aliveStatus, KNoError);

    // No device in this world has the id 77.
    EXPECT_EQ(factsOf(77).makerStatus, KBadObject);
}

TEST_F(DeviceProperties, SystemOutputIsTheDefaultOutputUnlessTheWorldNamesOne) {
    ObjectId id = 99;
    ASSERT_TRUE(sim::write(Json::object()));  // the default world: the built-in speakers
    EXPECT_EQ(defaultSystemOutputDevice(&id), KNoError);
    EXPECT_EQ(id, 40u);
    const Facts speakers = factsOf(40);
    EXPECT_EQ(speakers.maker, "Apple Inc.");
    EXPECT_EQ(speakers.rate, 48000);
    EXPECT_EQ(speakers.rates.size(), 4u);
    // A 0 counts as a named device and does not fall back to the default output. id still holds 40
    // from the read above, so the 0 must come from the second read.
    ASSERT_TRUE(sim::update([](Json& w) { w.set("defaultSystemOutput", 0); }));
    EXPECT_EQ(defaultSystemOutputDevice(&id), KNoError);
    EXPECT_EQ(id, 0u);
}

}  // namespace
}  // namespace platform::audio
