// PLC modem of the second family (HomePlug AV management messages).
#pragma once

// The PLC step of the start-up settings load.
int PlcSettingStep();
