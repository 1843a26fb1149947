// The MQTT application layer (not built yet: every message answers -1).
#include "orvi_iot_sdk/mqc_app/mqc_app.h"

int mqc_door_bell_press_generic(const char*, uint32_t, const char*) { return -1; }
int mqc_door_bell_answer(const char*) { return -1; }
int mqc_prot_data_rept(uint32_t, const char*) { return -1; }
int mqc_app_init(int) { return -1; }
