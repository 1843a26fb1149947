// The public interface's command-link extras. A file of their own: a
// program that uses the rest of the interface links without the command link.
#include "orvi_iot_sdk/iot_api/orvi_iot_api.h"
#include "orvi_iot_sdk/mqc_app/mqc_app.h"

int orvi_iot_mqc_app_register_cb(uint32_t protocol, MqcProtoHandler handler) {
  return mqc_app_register_cb(protocol, handler);
}
int orvi_iot_mqc_prot_data_rept(uint32_t protocol, const char* data) { return mqc_prot_data_rept(protocol, data); }
int orvi_iot_send_mqtt_msg_with_topic(const char* topic, uint32_t protocol, const char* data) {
  return mqc_send_mqtt_msg_with_topic(topic, protocol, data);
}
int orvi_iot_book_additional_topic(const char* topic) { return mqc_book_additional_topic(topic); }
