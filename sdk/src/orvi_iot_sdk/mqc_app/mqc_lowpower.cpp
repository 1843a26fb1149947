// The command link's low-power helpers: a battery device hands its MQTT
// session to a wake-up chip while it sleeps. The chip keeps the link alive
// with the heartbeat packet and wakes the device when the broker sends the
// wake-up packet on the device's wake-up topic. Nothing in this door station
// sleeps, so nothing calls them; they are kept for the low-power products.
#include <cstring>
#include <string>

#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"
#include "orvi_iot_sdk/log_seq/log_seq.h"
#include "orvi_iot_sdk/log_serv/log_serv.h"
#include "orvi_iot_sdk/mqc_app/mqc_app.h"
#include "orvi_iot_sdk/mqc_app/mqc_app_internal.h"
#include "orvi_middleware/mqtt/mqtt_client.h"

namespace {

LogSeq* s_lowpower_seq = nullptr;

// The QoS-0 PUBLISH the broker sends to wake the device: topic "w", payload
// the CRC-32 of the local key, big-endian.
const uint8_t kWakeupHead[] = {0x30, 0x07, 0x00, 0x01, 0x77};
const uint32_t kWakeupLen = sizeof(kWakeupHead) + 4;
// The two bytes the chip sends to the broker to keep the link alive.
const uint8_t kHeartbeat[] = {0xF0, 0x00};

int CheckOut(const uint8_t* buf, const uint32_t* size, uint32_t need) {
  if (buf == nullptr || size == nullptr) {
    PR_ERR("input is null");
    return -2;
  }
  if (*size < need) {
    PR_ERR("the size of arr is too small  %u < %u", *size, need);
    return -2;
  }
  return 0;
}

}  // namespace

void lowpower_err_log_seq_cb(LogSeq* seq, uint32_t, uint32_t) {
  char* text = nullptr;
  if (seq == nullptr || make_log_seq_string(seq, &text) != 0 || text == nullptr) {
    PR_ERR("err log is NULL");
    return;
  }
  log_serv_upload_custom_seq_log(text);
  Free(text);
}

int mqc_book_wakeup_topic(void) {
  if (mqc_get_conn_stat() != 1) return MQC_ERR_OFFLINE;
  if (s_lowpower_seq == nullptr) {
    int ret = create_log_seq("lowpower", lowpower_err_log_seq_cb, &s_lowpower_seq);
    if (ret != 0) {
      PR_ERR("create log seq <http> fail..%d", ret);
      return ret;
    }
  }
  std::string topic = std::string("d/w/") + gw_cntl_get_dev_id();
  int ret = mqtt_book_wakeup_topic(mqc_client(), topic.c_str());
  if (ret != 0) log_seq_note_error_int(s_lowpower_seq, 1, ret);
  return ret;
}

int mqc_get_wakeup_data(uint8_t* buf, uint32_t* size) {
  int ret = CheckOut(buf, size, kWakeupLen);
  if (ret != 0) return ret;
  uint32_t crc = 0;
  gw_get_lckey_crc(&crc);
  memcpy(buf, kWakeupHead, sizeof(kWakeupHead));
  buf[5] = static_cast<uint8_t>(crc >> 24);
  buf[6] = static_cast<uint8_t>(crc >> 16);
  buf[7] = static_cast<uint8_t>(crc >> 8);
  buf[8] = static_cast<uint8_t>(crc);
  *size = kWakeupLen;
  return 0;
}

int mqc_get_heartbeat_data(uint8_t* buf, uint32_t* size) {
  int ret = CheckOut(buf, size, sizeof(kHeartbeat));
  if (ret != 0) return ret;
  memcpy(buf, kHeartbeat, sizeof(kHeartbeat));
  *size = sizeof(kHeartbeat);
  return 0;
}
