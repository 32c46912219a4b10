// TavroCaptureService. This build carries only the service's self-test:
// "--probe-direct" runs it and exits with its status; any other use exits 1.
#include "capture-service/DirectProbe.h"

#include <cstring>
#include <iostream>

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--probe-direct") == 0) {
        using namespace Tavro::CaptureService;
        return runDirectProbe(systemProbeCalls(), std::cout);
    }
    std::cerr << "usage: TavroCaptureService --probe-direct" << std::endl;
    return 1;
}
