// PLC modem of the second family (not built yet).
#include "UnicomPlcConfig.h"

// (not built yet)
int PlcSettingStep() { return 0; }
