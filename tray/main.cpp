// The Tavro program: the tray application.
#include "tray/shell/app/TrayMain.h"

int main(int argc, char** argv) {
    return runTray(argc, argv);
}
