// Keys, call buttons and inputs (the keyboard thread is not built yet).
#include "InputControl.h"

int StartKeyBoardThread() { return 0; }
