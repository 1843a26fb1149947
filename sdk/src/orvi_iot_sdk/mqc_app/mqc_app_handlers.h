// The command link's receive path and its own protocol handlers, by the
// names the rest of the SDK's documents give them (the tests call them).
#pragma once

#include <cstdint>

struct cJSON;

// The session's data callback: one received frame, dropped while an upgrade
// runs, else unwrapped, acknowledged and handed to its protocol's handler.
void __mqc_app_recv(uint8_t* data, uint32_t len);
// This layer's own protocol handlers (the whole parsed message; 0 on success).
int __mqc_proto_cb_CMD_5(cJSON* root);
int __mqc_proto_cb_RESET_11(cJSON* root);
int __mqc_proto_cb_TIMER_UG_13(cJSON* root);
int __mqc_proto_cb_UPGRADE_15(cJSON* root);
// The upgrade offer (the message's data) handed to the upgrade service.
int __mq_upgrade_req(const cJSON* data);
int __mqc_proto_cb_DATA_REQ_22(cJSON* root);
int __mqc_proto_cb_QUERY_31(cJSON* root);
int __mqc_proto_cb_SUMMER_TABLE_41(cJSON* root);
