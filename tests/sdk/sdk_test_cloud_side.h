// The cloud's side of the command link in unit tests: the activated gateway
// record the link starts from (plain MQTT on 127.0.0.1), and a second session
// that reads the device's outbound topic, for the program's own mosquitto on
// 127.0.0.1:1883.
#pragma once

#include <unistd.h>

#include <cstring>
#include <string>

#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/mqc_app/mqc_app.h"
#include "orvi_ipc_sdk/transfer/p2p_auth.h"
#include "orvi_middleware/mqtt/mqtt_client.h"

namespace sdktest {

// The parts of the gateway record a link test changes, put back when it ends.
class SavedGwRecord {
 public:
  SavedGwRecord()
      : wsm_(get_gw_cntl()->gw_wsm), if_(get_gw_cntl()->gw_if), ai_(get_gw_cntl()->gw_ai), ext_(get_gw_ext_stat()) {}
  ~SavedGwRecord() {
    GwCntl* gw = get_gw_cntl();
    gw->gw_wsm = wsm_;
    gw->gw_if = if_;
    gw->gw_ai = ai_;
    // Failed P2P password reports of the link mark the extended state.
    set_gw_ext_stat(ext_);
  }

 private:
  GwWorkState wsm_;
  GwDescInfo if_;
  GwActvInfo ai_;
  uint8_t ext_;
};

// Fills the record of an activated device whose link runs without TLS.
inline void ActivateForLink(const char* dev_id, const char* local_key) {
  GwCntl* gw = get_gw_cntl();
  gw->gw_wsm.stat = GW_STAT_ACTIVATED;
  strcpy(gw->gw_if.id, dev_id);
  strcpy(gw->gw_if.pv, "2.2");
  strcpy(gw->gw_ai.key, "0123456789abcdef");
  strcpy(gw->gw_ai.lckey, local_key);
  strcpy(gw->gw_ai.mq_url, "127.0.0.1");
  gw->gw_ai.mqs_url[0] = '\0';
  // Each connect first reports a P2P password, which fails here: the tries
  // count from this test on (used up, they mark the gateway's state).
  p2p_auth_reset();
}

// Starts the cloud's session on the device's outbound topic; true once both
// it and the device's link are connected.
inline bool ConnectCloudSide(const char* dev_id, void (*on_frame)(uint8_t* data, uint32_t len), MqttClient** out) {
  const char* hosts[] = {"127.0.0.1"};
  std::string out_topic = std::string("smart/device/out/") + dev_id;
  MqttClientParams params{out_topic.c_str(), "cloud", "cloud", nullptr};
  if (create_mqtt_hand(hosts, 1, 1883, 0, &params, 0, on_frame, out) != 0) return false;
  if (mqtt_client_start(*out, "cloud") != 0) return false;
  for (int i = 0; i < 1000 && (mqtt_get_conn_stat(*out) != 1 || mqc_get_conn_stat() != 1); ++i) usleep(10000);
  return mqc_get_conn_stat() == 1 && mqtt_get_conn_stat(*out) == 1;
}

}  // namespace sdktest
