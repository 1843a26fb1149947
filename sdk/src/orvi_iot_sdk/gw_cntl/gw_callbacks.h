// The device's hooks into the cloud link: the seven slots of the gateway's
// callback record, filled by the camera layer from its start-up record.
#pragma once

#include <cstdint>

struct DpCmdObjs;
struct RawDpCommand;
struct DpQueryObjs;
struct FwInfo;

// Gateway status 0..3, and the network status when registered as its callback.
typedef void (*GwStatusCb)(int status);
typedef int (*GwUpgradeOfferCb)(const FwInfo* fw);
// Reason 0..3 after a reset has cleared the state.
typedef void (*GwResetCb)(int reason);
typedef void (*GwDpCmdObjsCb)(const DpCmdObjs* cmd);
typedef void (*GwDpCmdRawCb)(const RawDpCommand* cmd);
typedef void (*GwDpQueryCb)(const DpQueryObjs* query);
typedef int (*GwDevUpgradeOfferCb)(const char* dev_id, const FwInfo* fw);

// Slots in this order; an empty slot is skipped.
struct GatewayCallbacks {
  GwStatusCb gw_status_cb;
  GwUpgradeOfferCb gw_upgrade_cb;
  GwResetCb gw_reset_cb;
  GwDpCmdObjsCb dev_obj_dp_cb;
  GwDpCmdRawCb dev_raw_dp_cb;
  GwDpQueryCb dev_dp_query_cb;
  GwDevUpgradeOfferCb dev_upgrade_cb;
};
