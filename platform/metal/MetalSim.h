#pragma once
// Control of the simulated compute device: which steps fail.
//
// Steps, by the name that both the in-process calls and the world file use:
//   "device"            createSystemDefaultDevice answers empty (no device)
//   "queue"             newCommandQueue answers empty
//   "library"           newLibraryWithSource fails with a compile error
//   "function[:name]"   newFunctionWithName answers empty (for that name only)
//   "pipeline[:name]"   newComputePipelineStateWithFunction fails (for that
//                       function only)
//   "buffer[:length]"   newBufferWithLength answers empty (for that length only)
//   "texture"           newTextureWithDescriptor answers empty
//   "execution"         a committed command buffer ends with an error
//
// In-process: inject(fault) makes the next `times` matching calls fail (a
// negative count: every one until clear()).
//
// World file: <sim dir>/capture.json (platform/world/World.h), field
// "metal": {"fail": ["device", "pipeline:vyTileDiff", ...]}: every listed
// step fails for as long as it is listed. The file is read on the first call
// into this library and then followed every 100 ms (see clear()).
//
// Threads: any.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::metal::sim {

enum class Step { Device, Queue, Library, Function, Pipeline, Buffer, Texture, Execution };

struct Fault {
    Step step = Step::Device;
    int times = -1;        // calls to fail; negative: all
    std::string function;  // Function and Pipeline: only this name (empty: any)
    size_t length = 0;     // Buffer: only this length (0: any)
};

// Parses one step name of the table above ("pipeline:reduce"); false for an
// unknown one.
bool parseFault(std::string_view text, Fault* fault);

void inject(const Fault& fault);
// Convenience: inject(parseFault(text)) with the given count; false for an
// unknown step name.
bool inject(std::string_view text, int times = -1);
// Forgets every in-process fault and reads the world file again at once,
// from the folder the environment names now (a test points TAVRO_SIM_DIR at
// a folder of its own, writes the file and calls this).
void clear();

// The world file's name under the sim folder.
constexpr const char* KWorldFile = "capture.json";

}  // namespace platform::metal::sim
