// Key and event beeps (not built yet: no beep ever plays).
#include "SerialKeyboard.h"

uint8_t IsBeeping() { return 0; }
