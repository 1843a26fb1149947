// The cloud link's settings file: one table of defaults, one loader.
#include "orvi_iot_sdk/cloud_conf/cloud_conf.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "orvi_base/log/uni_log.h"

namespace {

struct Default {
  const char* section;
  const char* key;
  const char* value;
};

// The built-in values. Endpoints lie under the reserved domain "example".
const Default kDefaults[] = {
    {"Endpoints", "config_AY", "https://cfg-ay.orvi.example/api"},
    {"Endpoints", "config_AZ", "https://cfg-az.orvi.example/api"},
    {"Endpoints", "config_EU", "https://cfg-eu.orvi.example/api"},
    {"Endpoints", "config_UE", "https://cfg-ue.orvi.example/api"},
    {"Endpoints", "config_WE", "https://cfg-we.orvi.example/api"},
    // The HTTPS API and media MQTT host an activated device falls back to when
    // its region's endpoint request is not offered; other regions share one pair.
    {"Endpoints", "api_AY", "https://api-ay.orvi.example/api"},
    {"Endpoints", "api_AZ", "https://api-az.orvi.example/api"},
    {"Endpoints", "api_EU", "https://api-eu.orvi.example/api"},
    {"Endpoints", "api_other", "https://api-other.orvi.example/api"},
    {"Endpoints", "media_mqtt_AY", "mqm-ay.orvi.example"},
    {"Endpoints", "media_mqtt_AZ", "mqm-az.orvi.example"},
    {"Endpoints", "media_mqtt_EU", "mqm-eu.orvi.example"},
    {"Endpoints", "media_mqtt_other", "mqm-other.orvi.example"},
    // The media MQTT link's port (it always runs TLS).
    {"Endpoints", "media_mqtt_port", "1883"},
    // The fixed endpoint set of the first-app provisioning method (no request).
    {"Endpoints", "first_app_api", "https://api-fa.orvi.example/api"},
    {"Endpoints", "first_app_mqtt", "mq-fa.orvi.example"},
    // Key material of the store's fallback key.
    {"Keys", "store_key_material", "Qw7Rz2Yu9Io4Pa6Sd1Fg8Hj3Kl5Zx0Cv7Bn2Mq4We9Er6Gp1Ui8X"},
    // The text whose MD5 is the key of encrypted access-point provisioning frames.
    {"Keys", "lan_ap_key_text", "OrviApProvision6"},
    // The texts whose MD5 digests are the keys of the LAN discovery broadcast
    // and of LAN payloads before activation.
    {"Keys", "lan_discovery_key_text", "OrviLanDiscover1"},
    {"Keys", "lan_pre_active_key_text", "OrviLanPreActiv2"},
    // AES-128 key of the password in EZ multicast provisioning, and the key the
    // thing-config sender encrypts with (the same scheme, so the same key).
    {"Keys", "ez_key", "k8d2m5q7w1e4r9z3"},
    {"Keys", "thing_config_key", "k8d2m5q7w1e4r9z3"},
    // The fixed vector of the key frames and audio in cloud event storage slices
    // (16 characters; another length is refused and this one used).
    {"Keys", "cloud_storage_iv", "OrviCloudStoreIV"},
};

std::mutex conf_lock;
std::map<std::string, std::string> file_values;  // "section/key"

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

}  // namespace

int cloud_conf_load(const char* storage_path) {
  if (storage_path == nullptr) return -2;
  std::string path = std::string(storage_path) + CLOUD_CONF_FILE;
  std::map<std::string, std::string> values;
  FILE* file = fopen(path.c_str(), "r");
  if (file == nullptr) {
    std::lock_guard<std::mutex> guard(conf_lock);
    file_values.clear();
    if (errno == ENOENT) return 0;
    PR_ERR("cloud settings %s unreadable", path.c_str());
    return -1;
  }
  char line[512];
  std::string section;
  while (fgets(line, sizeof(line), file) != nullptr) {
    std::string text = Trim(line);
    if (text.empty() || text[0] == '#' || text[0] == ';') continue;
    if (text[0] == '[') {
      size_t end = text.find(']');
      section = end == std::string::npos ? "" : Trim(text.substr(1, end - 1));
      continue;
    }
    size_t eq = text.find('=');
    if (eq == std::string::npos || section.empty()) continue;
    values[section + "/" + Trim(text.substr(0, eq))] = Trim(text.substr(eq + 1));
  }
  fclose(file);
  std::lock_guard<std::mutex> guard(conf_lock);
  file_values.swap(values);
  PR_DEBUG("cloud settings %s: %u values", path.c_str(), static_cast<unsigned>(file_values.size()));
  return 0;
}

const char* cloud_conf_get(const char* section, const char* key) {
  if (section == nullptr || key == nullptr) return nullptr;
  for (const Default& d : kDefaults) {
    if (strcmp(d.section, section) != 0 || strcmp(d.key, key) != 0) continue;
    std::lock_guard<std::mutex> guard(conf_lock);
    auto it = file_values.find(std::string(section) + "/" + key);
    return it != file_values.end() ? it->second.c_str() : d.value;
  }
  return nullptr;
}

CloudRegionPair cloud_conf_region_fallback(const char* region) {
  bool own = region != nullptr && (strcmp(region, "AY") == 0 || strcmp(region, "AZ") == 0 || strcmp(region, "EU") == 0);
  std::string suffix = own ? region : "other";
  CloudRegionPair pair;
  pair.api = cloud_conf_get("Endpoints", ("api_" + suffix).c_str());
  pair.media_mqtt = cloud_conf_get("Endpoints", ("media_mqtt_" + suffix).c_str());
  return pair;
}

const char* cloud_conf_region_url(const char* region) {
  char key[32];
  snprintf(key, sizeof(key), "config_%s", region != nullptr ? region : "");
  const char* url = cloud_conf_get("Endpoints", key);
  return url != nullptr ? url : cloud_conf_get("Endpoints", "config_AZ");
}
