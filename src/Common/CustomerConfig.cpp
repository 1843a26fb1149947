// Customer configuration (defaults only until the file is built).
#include "CustomerConfig.h"

#include <cstring>

namespace {
CustomerConfig customer_config;
bool defaults_set = false;
}  // namespace

CustomerConfig* GetCustomerConfig() {
  if (!defaults_set) {
    memset(&customer_config, 0, sizeof(customer_config));
    customer_config.unlock_time = 5000;
    customer_config.chime_time = 2;
    customer_config.ding_dong_time = 1000;
    customer_config.brightness = customer_config.contrast = customer_config.saturation = 5;
    customer_config.video_code_type = 1;
    customer_config.gate_time = 2;
    customer_config.volume = 7;
    customer_config.qr_available = 1;
    strcpy(customer_config.admin_pswd, "0000");
    defaults_set = true;
  }
  return &customer_config;
}

int SaveCustomerConfig() { return 0; }
int ResetCustomerConfig() { return 0; }
