// Entry points of the camera cloud services that the device code calls: the
// activation status, the data-point report and the closing of the P2P viewing
// sessions. While the cloud SDK has not been started (always with the cloud
// switch off) the status is 0, reports are not accepted and there is no
// transfer module to close.
#pragma once

#include <stdint.h>

#ifdef DOORPANEL_CLOUD
// The cloud build's activation status and data-point report are the SDK's.
#include "orvi_ipc_sdk/orvi_ipc_sdk.h"
#else

// Data-point value types.
enum OrviDpType { kOrviDpBool = 0, kOrviDpValue = 1, kOrviDpString = 2, kOrviDpRaw = 3, kOrviDpEnum = 4 };

// 2 when the device is activated, 0 while the cloud SDK has not been started.
uint8_t orvi_ipc_get_activation_status();
// Types 0, 1 and 4 report the 32-bit value value points to, 2 the text, 3 the
// number the text spells. -1 for another type or a null value ("input error");
// otherwise the data-point layer's result (0 when accepted; -1 while no layer runs).
int orvi_ipc_dp_report(uint8_t dp_id, int type, const void* value, uint32_t time_stamp);
#endif

#ifdef DOORPANEL_CLOUD
// The cloud build's transfer module is the camera layer's.
#include "orvi_ipc_sdk/transfer/transfer.h"
#else
// Closes every P2P viewing session in use and posts "p2p_close" to the P2P
// module; 0, or -1 when the transfer module was never initialised.
int orvi_ipc_tranfser_close();
#endif

// The cloud SDK's side of these entry points, set when it starts: the
// activation status, the data-point layer and the transfer module.
#ifndef DOORPANEL_CLOUD
struct OrviDpReport {
  uint8_t id;
  int type;
  int32_t number;    // types 0, 1, 3, 4
  const char* text;  // type 2
  uint32_t time_stamp;
};
void Orvi_SetActivationStatus(uint8_t status);
void Orvi_SetDataPointLayer(int (*report)(const OrviDpReport* report));
#endif
// Sessions 0..count-1; post receives the P2P module's messages. count 0 (or a
// null post) leaves the module uninitialised.
void Orvi_TransferModuleInit(int session_count, void (*post)(const char* message));
// Marks a viewing session in use (0) or free (-1 for no such session).
int Orvi_TransferSetSessionInUse(int session, int in_use);
