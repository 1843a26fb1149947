// PLC modem detection at network start-up and port restarts.
#include "PlcModule.h"

#include "DebugLog.h"
#include "qualcomm/QualcommPlcConfig.h"
#include "unicomsemi/UnicomPlcConfig.h"

int PlcModuleInit() {
  int qualcomm = QualcommCheckPlc();
  int unicom = UnicomCheckPlc();
  LOG_INFO("QualcommIsConnect(%d)  UnicomIsConnect(%d)", qualcomm, unicom);
  if (qualcomm == 0 && unicom != 0) {
    UnicomIntegrityCheck(0);
    SetUnicomPlcPresent(1);
  }
  return 0;
}
