// TavroRes: the virtual display helper the engine starts.
#include "display-helper/HelperProgram.h"

int main(int argc, char** argv) {
    return Tavro::runHelper(argc, argv);
}
