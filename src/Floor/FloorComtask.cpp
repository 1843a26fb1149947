// Floor-bus transport (not built yet).
#include "FloorComtask.h"

int FloorComtaskInit() { return 0; }
