// PLC modem of the second family (HomePlug AV management messages).
#pragma once

// The PLC step of the start-up settings load.
int PlcSettingStep();
// Whether a modem of this family answered at start-up: 1 or 0.
int IsUnicomPlcPresent();
// Rewrites the modem's configuration when it is damaged (strict: also when it
// lacks the network key); 0.
int UnicomIntegrityCheck(int strict);
