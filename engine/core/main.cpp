// TavroServer: the engine program.
#include "engine/core/Engine.h"

int main(int argc, char** argv) { return Tavro::runEngine(argc, argv); }
