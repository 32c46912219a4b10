// The compute device's calls as the reducer and the damage watch make them:
// set-up, faults of each step (in-process and through the world file),
// failed dispatches, completion, and a warm frame that allocates nothing.
#include "platform/metal/MetalSim.h"
#include "platform/world/World.h"
#include "tests/frame/AllocationCounter.h"
#include "tests/platform/metal/MetalTestSupport.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <ostream>
#include <thread>

namespace platform::metal::test {
namespace {

// Gives each test its own directory for the world file and starts it with no faults, so neither
// injected nor listed faults pass from one test to the next.
class MetalDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char dir[] = "/tmp/tavro-metal-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        mDir = dir;
        ::setenv("TAVRO_SIM_DIR", dir, 1);
        // Must follow the setenv: clearing also reads the world file again, and by now the
        // variable points to the new, empty directory.
        sim::clear();
    }
    void TearDown() override {
        sim::clear();
        ::unsetenv("TAVRO_SIM_DIR");
        std::filesystem::remove_all(mDir);
    }
    std::string mDir;
};

TEST_F(MetalDeviceTest, LibraryBindsDeclaredKernelsOnly) {
    Ref<Device> device = createSystemDefaultDevice();
    ASSERT_TRUE(device);
    EXPECT_EQ(createSystemDefaultDevice().get(), device.get()) << "one device per process";
    Error error;
    // Takes the real kernel source, so this also checks that both kernels declared there have a
    // built-in counterpart to bind to.
    Ref<Library> library = device->newLibraryWithSource(KKernelSource, &error);
    ASSERT_TRUE(library) << error.description;
    EXPECT_EQ(library->functionNames(), (std::vector<std::string>{"reduce", "vyTileDiff"}));
    EXPECT_FALSE(library->newFunctionWithName("missing"));

    // The double space, the tab and the space before the parenthesis check that a declaration is
    // recognised whatever the spacing between its words.
    Ref<Library> onlyDiff =
        device->newLibraryWithSource("kernel  void\tvyTileDiff (device uchar* a) {}", &error);
    ASSERT_TRUE(onlyDiff);
    EXPECT_TRUE(onlyDiff->newFunctionWithName("vyTileDiff"));
    EXPECT_FALSE(onlyDiff->newFunctionWithName("reduce")) << "not declared in this text";

    // Cleared so that the domain and description checked below can come only from the next call.
    // The text declares a kernel with no built-in counterpart, and the whole library is refused
    // with an error that names it.
    error = Error();
    EXPECT_FALSE(device->newLibraryWithSource("kernel void blur(device uchar* a) {}", &error));
    EXPECT_EQ(error.domain, "MTLLibraryErrorDomain");
    EXPECT_NE(error.description.find("blur"), std::string::npos) << error.description;
}

// One fault and the calls it must break. Fields left out of an initialiser are false, so
// StepCase{"none"} describes a run in which each call succeeds.
struct StepCase {
    const char* fault;
    // Which of the set-up calls below must fail.
    bool device, queue, library, reduceFunction, reducePipeline, diffPipeline, paramsBuffer, frameBuffer,
        texture, execution;
};

// Each step alone, and the name and length filters.
const StepCase KSteps[] = {
    {"device", true, false, false, false, false, false, false, false, false, false},
    {"queue", false, true, false, false, false, false, false, false, false, false},
    {"library", false, false, true, false, false, false, false, false, false, false},
    {"function:reduce", false, false, false, true, false, false, false, false, false, false},
    {"pipeline:vyTileDiff", false, false, false, false, false, true, false, false, false, false},
    {"pipeline", false, false, false, false, true, true, false, false, false, false},
    {"buffer:52", false, false, false, false, false, false, true, false, false, false},
    {"buffer", false, false, false, false, false, false, true, true, false, false},
    {"texture", false, false, false, false, false, false, false, false, true, false},
    {"execution", false, false, false, false, false, false, false, false, false, true},
};

std::ostream& operator<<(std::ostream& os, const StepCase& c) {
    return os << c.fault;
}

// Takes the directory and the clearing of faults from MetalDeviceTest, and runs each case twice:
// once with the fault injected in the process and once with it listed in the world file.
class MetalStep : public MetalDeviceTest, public ::testing::WithParamInterface<StepCase> {};

// Walks the reducer's set-up and one frame; every call that the fault does
// not name succeeds.
void expectSteps(const StepCase& c) {
    // No command buffer is committed in this walk, so with an execution fault all the calls here
    // still succeed.
    Ref<Device> device = createSystemDefaultDevice();
    // Comparing emptiness with the expected flag checks both directions: a call that should fail
    // must return nothing, and any other must return an object. The walk stops after a missing
    // device or library because the later calls need them.
    ASSERT_EQ(!device, c.device);
    if (!device) return;
    ASSERT_EQ(!device->newCommandQueue(), c.queue);
    Error error;
    Ref<Library> library = device->newLibraryWithSource(KKernelSource, &error);
    ASSERT_EQ(!library, c.library);
    if (!library) {
        EXPECT_FALSE(error.description.empty());
        return;
    }
    Ref<Function> reduce = library->newFunctionWithName("reduce");
    ASSERT_EQ(!reduce, c.reduceFunction);
    // Under the fault "function:reduce" this lookup must still succeed, which shows that the part
    // after the colon limits the fault to one name.
    ASSERT_TRUE(library->newFunctionWithName("vyTileDiff"));
    if (reduce) {
        // A failed pipeline must leave a description and a successful one must not, so text from
        // an earlier call would spoil the second check.
        error = Error();
        EXPECT_EQ(!device->newComputePipelineStateWithFunction(reduce, &error), c.reducePipeline);
        EXPECT_EQ(error.description.empty(), !c.reducePipeline);
    }
    EXPECT_EQ(
        !device->newComputePipelineStateWithFunction(library->newFunctionWithName("vyTileDiff"), &error),
        c.diffPipeline);
    // Two lengths tell the filters apart: "buffer:52" fails only this call, while plain "buffer"
    // fails this one and the next.
    EXPECT_EQ(!device->newBufferWithLength(52), c.paramsBuffer);
    EXPECT_EQ(!device->newBufferWithLength(4096), c.frameBuffer);
    capture::SurfaceRef surface = capture::Surface::create(8, 8, capture::KPixelFormatBGRA);
    EXPECT_EQ(!device->newTextureWithDescriptor(
                  TextureDescriptor::texture2D(PixelFormat::BGRA8Unorm, 8, 8, false), surface.get(), 0),
              c.texture);
}

TEST_P(MetalStep, FailsOnlyTheNamedStepInProcess) {
    // Injected without a count, the fault holds until it is cleared. The "pipeline" case depends
    // on that, since both pipeline calls in the walk must fail.
    ASSERT_TRUE(sim::inject(GetParam().fault));
    expectSteps(GetParam());
    sim::clear();
    // After the clear, the same walk must succeed at each step, so no failure may be remembered by
    // the device or the library.
    expectSteps(StepCase{"none"});
}

TEST_P(MetalStep, FailsOnlyTheNamedStepFromTheWorldFile) {
    world::Json file;
    // Builds a file of the form {"metal": {"fail": ["queue"]}}, with the same fault names that
    // inject takes.
    file.set("metal", world::Json::object({{"fail", world::Json::array({GetParam().fault})}}));
    ASSERT_TRUE(world::write(sim::KWorldFile, file));
    sim::clear();  // read it now rather than at the next poll
    expectSteps(GetParam());
    // Listed faults are not counted: they hold while listed.
    expectSteps(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Steps, MetalStep, ::testing::ValuesIn(KSteps), [](const auto& info) {
    // googletest allows no colon in a test name, so "function:reduce" becomes "function_reduce".
    std::string name = info.param.fault;
    for (char& c : name)
        if (c == ':') c = '_';
    return name;
});

// A count of 2 is used up by two failing calls, and the third succeeds without a clear. The parser
// must refuse an unknown step, a filter on texture and a buffer length that is not a number.
TEST_F(MetalDeviceTest, CountedFaultFailsThatManyCalls) {
    Ref<Device> device = createSystemDefaultDevice();
    ASSERT_TRUE(sim::inject("queue", 2));
    EXPECT_FALSE(device->newCommandQueue());
    EXPECT_FALSE(device->newCommandQueue());
    EXPECT_TRUE(device->newCommandQueue());
    sim::Fault unknown;
    EXPECT_FALSE(sim::parseFault("gpu", &unknown));
    EXPECT_FALSE(sim::parseFault("texture:5", &unknown));
    EXPECT_FALSE(sim::parseFault("buffer:abc", &unknown));
}

TEST_F(MetalDeviceTest, WorldFileChangesAreFollowed) {
    world::Json file;
    file.set("metal", world::Json::object({{"fail", world::Json::array({"device"})}}));
    ASSERT_TRUE(world::write(sim::KWorldFile, file));
    sim::clear();
    EXPECT_FALSE(createSystemDefaultDevice());

    // A later change arrives through the poll alone.
    file.set("metal", world::Json::object({{"fail", world::Json::array()}}));
    ASSERT_TRUE(world::write(sim::KWorldFile, file));
    // The change is noticed at some later poll, so the test retries for up to 3 seconds. The loop
    // assigns device in its condition, so whatever the last attempt returned is what the check
    // below sees.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    Ref<Device> device;
    while (!(device = createSystemDefaultDevice()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(device) << "the device came back within the polling interval";
}

// The base SetUp has to run first: it clears faults and sets the directory, and gpu.make() would
// fail if a leftover fault hit one of its calls.
class MetalRunTest : public MetalDeviceTest {
protected:
    void SetUp() override {
        MetalDeviceTest::SetUp();
        gpu.make();
    }
    Gpu gpu;
};

TEST_F(MetalRunTest, ExecutionFaultFailsTheCommandBufferWithAnError) {
    std::mt19937 random(1);
    capture::SurfaceRef surface = randomSurface(8, 8, capture::KPixelFormatBGRA, random);
    const ReduceParams p{0, 0, 8, 8, 0, 0, 8, 8, 8, 8, 0, 0, 32};
    // The count of 1 covers only the first run, so the second shows that the same queue and
    // pipeline still work after a failed command buffer.
    ASSERT_TRUE(sim::inject("execution", 1));
    std::vector<uint8_t> out;
    EXPECT_EQ(gpu.runReduce(surface.get(), p, &out), CommandBufferStatus::Error);
    // An untouched output still holds the 0xAB fill, so any byte written by the failed run would
    // show.
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0xAB)) << "nothing written";
    EXPECT_EQ(gpu.runReduce(surface.get(), p, &out), CommandBufferStatus::Completed);
}

// A dispatch the kernel cannot serve fails its command buffer with a reason
// instead of touching memory it was not given.
TEST_F(MetalRunTest, BadDispatchesFailTheCommandBuffer) {
    capture::SurfaceRef surface = capture::Surface::create(16, 16, capture::KPixelFormatBGRA);
    Ref<Texture> texture = gpu.device->newTextureWithDescriptor(
        TextureDescriptor::texture2D(PixelFormat::BGRA8Unorm, 16, 16, false), surface.get(), 0);
    // One dispatch with a single thing wrong with it; pipeline is false when the encoder is to be
    // left without one.
    struct Bad {
        const char* name;
        ReduceParams params;
        size_t outputLength;
        bool pipeline;
    };
    // Each case breaks one rule and keeps the others. The first needs 64 * 16 = 1024 bytes and
    // gets 1023. The second reads columns 4 to 19 of a texture 16 wide, with an output that is
    // large enough. The third has valid sizes but no pipeline.
    const Bad cases[] = {
        {"OutputTooShort", {0, 0, 16, 16, 0, 0, 16, 16, 16, 16, 0, 0, 64}, 64 * 16 - 1, true},
        {"WindowOutsideTexture", {4, 0, 16, 16, 0, 0, 8, 8, 8, 8, 0, 0, 32}, 32 * 8, true},
        {"NoPipeline", {0, 0, 16, 16, 0, 0, 16, 16, 16, 16, 0, 0, 64}, 64 * 16, false},
    };
    for (const Bad& c : cases) {
        Ref<Buffer> output = gpu.device->newBufferWithLength(c.outputLength);
        Ref<CommandBuffer> commands = gpu.queue->commandBuffer();
        Ref<ComputeCommandEncoder> encoder = commands->computeCommandEncoder();
        if (c.pipeline) encoder->setComputePipelineState(gpu.reduce);
        // The reduce kernel takes its source as texture 0, its output as buffer 0 and its
        // parameters as buffer 1; the bindings must keep these indices.
        encoder->setTexture(texture, 0);
        encoder->setBuffer(output, 0, 0);
        encoder->setBytes(&c.params, sizeof(c.params), 1);
        encoder->dispatchThreads({uint64_t(c.params.dstW), uint64_t(c.params.dstH), 1}, {32, 32, 1});
        encoder->endEncoding();
        commands->commit();
        // Status and error are read only after this wait, since commit may return before the work
        // has run.
        commands->waitUntilCompleted();
        EXPECT_EQ(commands->status(), CommandBufferStatus::Error) << c.name;
        ASSERT_NE(commands->error(), nullptr) << c.name;
        EXPECT_FALSE(commands->error()->localizedDescription().empty()) << c.name;
    }
}

TEST_F(MetalRunTest, CommandBuffersCompleteInCommitOrderWithHandlers) {
    Ref<Buffer> params = gpu.device->newBufferWithLength(sizeof(TileDiffParams));
    Ref<Buffer> frame = gpu.device->newBufferWithLength(64 * 64 * 4);
    Ref<Buffer> marks = gpu.device->newBufferWithLength(4);
    // A 64 by 64 frame in 32-pixel tiles gives 2 by 2 tiles, which is why marks holds 4 bytes and
    // the dispatch below asks for one threadgroup per tile.
    const TileDiffParams p{64, 64, 32, 2, 256, 4, 0, 0};
    std::memcpy(params->contents(), &p, sizeof(p));
    std::mutex mutex;
    std::vector<int> order;
    std::vector<Ref<CommandBuffer>> all;
    for (int i = 0; i < 5; ++i) {
        Ref<CommandBuffer> commands = gpu.queue->commandBuffer();
        Ref<ComputeCommandEncoder> encoder = commands->computeCommandEncoder();
        encoder->setComputePipelineState(gpu.tileDiff);
        // The same buffer serves as current and baseline. The marks do not matter here, only the
        // order of completion.
        for (size_t b = 0; b < 2; ++b)
            encoder->setBuffer(frame, 0, b);
        encoder->setBuffer(marks, 0, 2);
        encoder->setBuffer(params, 0, 3);
        encoder->dispatchThreadgroups({2, 2, 1}, {32, 1, 1});
        encoder->endEncoding();
        // The handler refers to mutex and order, so both must outlive it, while i is copied
        // because the loop variable changes. The lock is needed because handlers may run on
        // another thread than the one reading order.
        commands->addCompletedHandler([&mutex, &order, i](CommandBuffer& done) {
            EXPECT_EQ(done.status(), CommandBufferStatus::Completed);
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(i);
        });
        EXPECT_EQ(commands->status(), CommandBufferStatus::NotEnqueued);
        commands->commit();
        all.push_back(commands);
    }
    all.back()->waitUntilCompleted();
    for (const auto& commands : all)
        commands->waitUntilCompleted();
    // Handlers run after the status is published: wait for the last one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The lock is released before each yield, or a handler could not add its entry. After 5
    // seconds the loop gives up, and the comparison below then reports whichever entries arrived.
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (order.size() == 5 || std::chrono::steady_clock::now() > deadline) break;
        }
        std::this_thread::yield();
    }
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(MetalRunTest, TextureKeepsItsSurfaceAlive) {
    capture::SurfaceRef surface = capture::Surface::create(4, 4, capture::KPixelFormatBGRA);
    std::memset(surface->baseAddress(), 0x11, surface->allocSize());
    Ref<Texture> texture = gpu.device->newTextureWithDescriptor(
        TextureDescriptor::texture2D(PixelFormat::BGRA8Unorm, 4, 4, false), surface.get(), 0);
    ASSERT_TRUE(texture);
    // Five pixels wide on a surface of four must be refused when the texture is created, so no
    // kernel ever gets a texture that reaches past its memory.
    EXPECT_FALSE(gpu.device->newTextureWithDescriptor(
        TextureDescriptor::texture2D(PixelFormat::BGRA8Unorm, 5, 4, false), surface.get(), 0))
        << "larger than its surface";
    EXPECT_FALSE(gpu.device->newTextureWithDescriptor(
        TextureDescriptor::texture2D(PixelFormat::BGRA8Unorm, 4, 4, true), surface.get(), 0))
        << "mipmapped";
    // A plain pointer adds no reference, so after the next line the texture is what keeps the
    // surface alive, and reading through raw is valid only for that reason.
    capture::Surface* raw = surface.get();
    surface = capture::SurfaceRef();  // the texture's reference remains
    EXPECT_EQ(texture->iosurface(), raw);
    EXPECT_EQ(static_cast<const uint8_t*>(raw->baseAddress())[15], 0x11);
}

// One frame as the capture path runs it (texture, reduce, tile difference),
// after a warm-up: the calling thread allocates nothing.
TEST_F(MetalRunTest, WarmFrameAllocatesNothing) {
    std::mt19937 random(5);
    capture::SurfaceRef surface = randomSurface(320, 200, capture::KPixelFormatBGRA, random);
    // Halves 320 by 200 to 160 by 100 with a stride of 640. The tile difference then sees 5 by 4
    // tiles, the last row only 4 pixels high, so marks needs 20 bytes.
    const ReduceParams p{0, 0, 320, 200, 0, 0, 160, 100, 160, 100, 0, 0, 640};
    const TileDiffParams d{160, 100, 32, 5, 640, 4, 0, 0};
    Ref<Buffer> output = gpu.device->newBufferWithLength(640 * 100);
    Ref<Buffer> baseline = gpu.device->newBufferWithLength(640 * 100);
    Ref<Buffer> marks = gpu.device->newBufferWithLength(5 * 4);
    Ref<Buffer> params = gpu.device->newBufferWithLength(sizeof(ReduceParams));
    std::memcpy(params->contents(), &p, sizeof(p));
    // The reduced output is the current frame of the tile difference, so the first command buffer
    // is waited for before the second is built. The texture and both command buffers are created
    // anew each time, as part of what is measured.
    const auto frame = [&] {
        Ref<Texture> texture = gpu.device->newTextureWithDescriptor(
            TextureDescriptor::texture2D(PixelFormat::BGRA8Unorm, 320, 200, false), surface.get(), 0);
        Ref<CommandBuffer> commands = gpu.queue->commandBuffer();
        Ref<ComputeCommandEncoder> encoder = commands->computeCommandEncoder();
        encoder->setComputePipelineState(gpu.reduce);
        encoder->setTexture(texture, 0);
        encoder->setBuffer(output, 0, 0);
        encoder->setBuffer(params, 0, 1);
        encoder->dispatchThreads({160, 100, 1}, {32, 32, 1});
        encoder->endEncoding();
        commands->commit();
        commands->waitUntilCompleted();
        EXPECT_EQ(commands->status(), CommandBufferStatus::Completed);
        Ref<CommandBuffer> diff = gpu.queue->commandBuffer();
        encoder = diff->computeCommandEncoder();
        encoder->setComputePipelineState(gpu.tileDiff);
        encoder->setBuffer(output, 0, 0);
        encoder->setBuffer(baseline, 0, 1);
        encoder->setBuffer(marks, 0, 2);
        encoder->setBytes(&d, sizeof(d), 3);
        encoder->dispatchThreadgroups({5, 4, 1}, {32, 1, 1});
        encoder->endEncoding();
        diff->commit();
        diff->waitUntilCompleted();
        EXPECT_EQ(diff->status(), CommandBufferStatus::Completed);
    };
    // The first frames may allocate while reusable storage is set up, so counting starts only
    // after three of them.
    for (int i = 0; i < 3; ++i)
        frame();
    // Everything in frame counts from here on, including its EXPECT_EQ checks, so anything added
    // to the lambda must not allocate either.
    Tavro::startCountingAllocations();
    for (int i = 0; i < 10; ++i)
        frame();
    EXPECT_EQ(Tavro::stopCountingAllocations(), 0);
    // Confirms that the counted frames did real work: a random picture against a zero baseline
    // must mark the first tile.
    EXPECT_EQ(static_cast<const uint8_t*>(marks->contents())[0], 1) << "baseline zero, frame random";
}

}  // namespace
}  // namespace platform::metal::test
