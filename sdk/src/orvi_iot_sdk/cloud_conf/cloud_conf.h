// Settings of the cloud link that would otherwise be built in: the cloud's
// endpoints and the fixed key texts. They are read from the INI file
// "<storage path>orvi_cloud.conf" ([Endpoints], [Keys]); a missing file or
// key keeps the built-in default, so a door without the file speaks to the
// same cloud as before.
#pragma once

#define CLOUD_CONF_FILE "orvi_cloud.conf"

// Reads the file once (a later call reads it again). 0; -1 when the file
// exists but cannot be read (the defaults stay); -2 for a null path.
int cloud_conf_load(const char* storage_path);
// The value of a known setting: the file's, else the default. Null for a
// section and key that have no default. The text stays valid until the next load.
const char* cloud_conf_get(const char* section, const char* key);
// The region's configuration endpoint ([Endpoints] "config_<region>", an
// unknown region uses "AZ"'s).
const char* cloud_conf_region_url(const char* region);

// The built-in HTTPS API URL and media MQTT host of a region ("AY", "AZ",
// "EU"; any other region gets the shared "other" pair).
struct CloudRegionPair {
  const char* api;
  const char* media_mqtt;
};
CloudRegionPair cloud_conf_region_fallback(const char* region);
