// QR-code reader (not built yet, apart from the scaler port depth it needs).
#include "QRDetect.h"

#include "Common/DebugLog.h"
#include "mi/mi_sys.h"

int QRCodeDetectStart() { return 0; }

int SetQRPortDepth() {
  MI_SYS_ChnPort_t port = {E_MI_MODULE_ID_VPE, 0, 0, 2};
  MI_S32 result = MI_SYS_SetChnOutputPortDepth(&port, 1, 3);
  if (result != MI_SUCCESS) LOG_ERROR("MI_SYS_SetChnOutputPortDepth Fail %#x", static_cast<unsigned>(result));
  return result;
}
