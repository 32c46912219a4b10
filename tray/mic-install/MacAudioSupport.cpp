#include "tray/mic-install/MacAudioSupport.h"
