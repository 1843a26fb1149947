// Static hardware description (defaults only until the file parser is built).
#include "DeviceConfig.h"

#include <cstring>

namespace {
StaticConfig static_config;
bool defaults_set = false;
}  // namespace

void SetStaticConfigDefaults(StaticConfig* config) {
  memset(config, 0, sizeof(*config));
  config->ring_button_count = 1;
  config->default_lock_time = 5;
  config->default_gate_time = 2;
  config->web_log_level = 2;
}

int LoadStaticConfig() {
  SetStaticConfigDefaults(&static_config);
  defaults_set = true;
  return 0;
}

const StaticConfig* GetStaticConfig() {
  if (!defaults_set) LoadStaticConfig();
  return &static_config;
}

int IsKModel() { return GetStaticConfig()->model == 1 || GetStaticConfig()->model == 2; }
int IsModelType2() { return GetStaticConfig()->model == 2; }
int GetWebLogLevel() { return GetStaticConfig()->web_log_level; }

int GetButtonMapping(int button) {
  const StaticConfig* config = GetStaticConfig();
  if (config->mapping_enabled && button >= 0 && button < 4) return config->mapping[button];
  return button;
}

int IsVideoStatusManagerEnabled() { return 0; }
int GetSubDeviceCount() { return 0; }
