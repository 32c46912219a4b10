// TavroRes's command line: the option table's values and errors, the -m
// list, the usage text and the default serial.
#include "display-helper/CommandLine.h"

#include <gtest/gtest.h>

namespace Tavro {
namespace {

// Runs the helper's option parser over argument lists and compares the result code, the collected
// error text and the option values it leaves. A table of cases feeds one parameterised test for
// results and messages, while parse() serves the tests that look at values: it puts the program
// name in front and expects a Run result. The closing tests hold the serial derived from a name
// and the exact usage text. Nothing carries over between tests, since each parse starts from a
// default-constructed HelperOptions.
struct ArgsCase {
    const char* name;
    std::vector<std::string> args;  // after the program name
    ParseResult result;
    std::string errors;
};

// GoogleTest finds this by argument-dependent lookup and shows the case name on a failure instead
// of a dump of the struct.
void PrintTo(const ArgsCase& c, std::ostream* os) {
    *os << c.name;
}

// BadWidthBeforeHelp shows that parsing stops at the first error, before --help is reached. An
// empty height fails as a number, whereas 0 is a number and fails the later check with a different
// text. A message does not imply Error: BadModeSkipped drops the mode, reports it and still runs.
// EqualsFormIgnored expects unknown forms to pass without a message.
const ArgsCase KArgsCases[] = {
    {"NoArguments", {}, ParseResult::Run, ""},
    {"Help", {"--help"}, ParseResult::Help, ""},
    {"BadWidthBeforeHelp", {"-x", "12a", "--help"}, ParseResult::Error, "Invalid width\n"},
    {"MissingWidth", {"--width"}, ParseResult::Error, "Invalid width\n"},
    {"BadHeight", {"-y", ""}, ParseResult::Error, "Invalid height\n"},
    {"ZeroHeight", {"-y", "0"}, ParseResult::Error, "Invalid width or height\n"},
    {"MissingName", {"-n"}, ParseResult::Error, "Missing value for -n\n"},
    {"MissingPidfile", {"--pidfile"}, ParseResult::Error, "Missing value for --pidfile\n"},
    {"BadSerial", {"-s", "0xZZ"}, ParseResult::Error, "Invalid serial (hex)\n"},
    {"HzTooLow", {"--hz", "23"}, ParseResult::Error, "Invalid hz\n"},
    {"HzTooHigh", {"--hz", "241"}, ParseResult::Error, "Invalid hz\n"},
    {"BadAckFd", {"--ack-fd", "x"}, ParseResult::Error, "Invalid ack fd\n"},
    {"EqualsFormIgnored", {"--width=10", "-hx"}, ParseResult::Run, ""},
    {"BadModeSkipped", {"-m", "640"}, ParseResult::Run, "Invalid mode: 640 (expected WxH or WxH:h)\n"},
};

class HelperArgs : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(HelperArgs, ResultAndMessages) {
    const ArgsCase& c = GetParam();
    // The parser expects the program name in element 0, which the table leaves out.
    std::vector<std::string> args{"TavroRes"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    HelperOptions options;
    std::string errors;
    EXPECT_EQ(parseHelperOptions(args, &options, &errors), c.result);
    EXPECT_EQ(errors, c.errors);
}

// The case name becomes part of the test name, so it must be unique in the table and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Table, HelperArgs, ::testing::ValuesIn(KArgsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A result other than Run fails the calling test without stopping it. With errors left null, the
// message text is collected and not looked at.
HelperOptions parse(std::vector<std::string> args, std::string* errors = nullptr) {
    args.insert(args.begin(), "TavroRes");
    HelperOptions options;
    std::string ignored;
    EXPECT_EQ(parseHelperOptions(args, &options, errors ? errors : &ignored), ParseResult::Run);
    return options;
}

// The mode list ends at the next option, and a second -m appends to it. The suffixes h and hidpi
// both switch HiDPI on; the unknown suffix q still gives a mode, with HiDPI off.
TEST(HelperArgsValues, ModesListThenOtherOptions) {
    const HelperOptions o =
        parse({"-m", "1584x1184", "1056x789:h", "-x", "800", "-m", "640x480:hidpi", "7x9:q"});
    EXPECT_EQ(o.modes, (std::vector<ResolutionMode>{
                           {1584, 1184, false}, {1056, 789, true}, {640, 480, true}, {7, 9, false}}));
    EXPECT_EQ(o.width, 800u);
}

// With no usable mode in the list, one is made from the initial size: "640" is refused, so -x 1000
// -y 700 gives 1000 x 700. It is HiDPI although -h was not passed.
TEST(HelperArgsValues, DefaultModeFromTheInitialState) {
    std::string errors;
    const HelperOptions o = parse({"-m", "640", "-x", "1000", "-y", "700"}, &errors);
    EXPECT_EQ(o.modes, (std::vector<ResolutionMode>{{1000, 700, true}}));
    EXPECT_EQ(errors, "Invalid mode: 640 (expected WxH or WxH:h)\n");
    const HelperOptions d = parse({});
    EXPECT_EQ(d.modes, (std::vector<ResolutionMode>{{905, 676, true}}));
    EXPECT_EQ(d.hz, 90u);
    EXPECT_EQ(d.ackFd, 3);
    EXPECT_EQ(d.pidPath, "/tmp/TavroRes.pid");
}

TEST(HelperArgsValues, NumbersAsStrtoulReadsThem) {
    const HelperOptions o =
        parse({"-s", "0x1A2b", "--hz", " +60", "--ack-fd", "5", "-x", "4294967297", "-y", "-1"});
    EXPECT_EQ(o.serial, 0x1A2Bu);
    EXPECT_EQ(o.hz, 60u);
    EXPECT_EQ(o.ackFd, 5);
    EXPECT_EQ(o.width, 1u);  // reduced to 32 bits
    // strtoul negates in unsigned arithmetic, so -1 becomes the largest value and its low 32 bits
    // are 4294967295. That is not zero, so the zero-size check lets it through.
    EXPECT_EQ(o.height, 4294967295u);
    // A value is the next argument, whatever it looks like.
    EXPECT_EQ(parse({"-n", "--help"}).name, "--help");
}

TEST(HelperArgsValues, SerialIsStableAndFollowsTheName) {
    EXPECT_EQ(parse({}).serial, serialFromName("Orvane"));
    EXPECT_EQ(parse({"-n", "Other"}).serial, serialFromName("Other"));
    EXPECT_NE(serialFromName("Orvane"), serialFromName("Other"));
    // The joined string is a separate object with equal characters, so the serial has to depend on
    // the characters and not on where they are stored.
    EXPECT_EQ(serialFromName("Orvane"), serialFromName(std::string("Orv") + "ane"));
}

// The defaults appear here as literal text, so changing one (905, 676, 90, descriptor 3 or the pid
// path) means changing this text and the default-value test together.
TEST(HelperUsage, GoldenText) {
    EXPECT_EQ(helperUsage(),
              "TavroRes: Tavro virtual display helper\n"
              "Options:\n"
              "  -n, --name <name>      Display name (default: Orvane)\n"
              "  -x, --width <width>    Initial width in points (default: 905)\n"
              "  -y, --height <height>  Initial height in points (default: 676)\n"
              "  -h, --hidpi            Start in HiDPI\n"
              "  -s, --serial <hex>     Serial number (default derived from name)\n"
              "      --hz <rate>        Compose the desktop at this rate (default 90)\n"
              "  -m, --modes <list>     Resolution modes to register, e.g. 1584x1184 1056x789:h\n"
              "      --ack-fd <fd>      File descriptor for acknowledgements (default: 3)\n"
              "      --pidfile <path>   Where to record our pid (default: /tmp/TavroRes.pid)\n"
              "      --help             Show this message\n"
              "\n"
              "Commands on stdin:\n"
              "  state <enabled> <w> <h> <hidpi> <mirror>   Set the desired display state\n"
              "  status                                     Report current state\n"
              "  exit                                       Release the display and quit\n");
}

}  // namespace
}  // namespace Tavro
