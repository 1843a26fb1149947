// PLC modem of the second family (not built yet).
#include "UnicomPlcConfig.h"

// (not built yet)
int PlcSettingStep() { return 0; }
// (not built yet) no modem is detected.
int IsUnicomPlcPresent() { return 0; }
// (not built yet)
int UnicomIntegrityCheck(int strict) {
  (void)strict;
  return 0;
}
