// The parts of the gateway control record that are kept in the store: base
// information (identity), work state (network configuration and activation),
// description (firmware and versions), activation information (keys and
// endpoints) and the records of bound sub-devices. Texts are zero-terminated
// in fields one byte longer than their longest value.
#pragma once

#include <cstdint>

#define GW_UUID_LEN 25
#define GW_AUTH_KEY_LEN 32
#define GW_AP_SSID_LEN 32
#define GW_AP_PASSWD_LEN 64
#define GW_COUNTRY_CODE_LEN 7
#define GW_TOKEN_LEN 8
#define GW_REGION_LEN 2
#define GW_REG_KEY_LEN 4
#define GW_DEV_ID_LEN 25
#define GW_SW_VER_LEN 20
#define GW_PRODUCT_KEY_LEN 16
#define GW_SCHEMA_ID_LEN 16
#define GW_ATTR_MAX 4
#define GW_SECRET_KEY_LEN 16
#define GW_URL_LEN 128
#define GW_TIME_ZONE_LEN 10
#define GW_SUMMER_TIME_LEN 256
#define GW_APP_ID_LEN 32

// Activation states of the work state's "stat".
enum { GW_STAT_UNREGISTERED = 0, GW_STAT_REGISTERED = 1, GW_STAT_ACTIVATED = 2 };

struct GwBaseInfo {  // "gw_bi"
  char uuid[GW_UUID_LEN + 1];
  char auth_key[GW_AUTH_KEY_LEN + 1];
  char ap_ssid[GW_AP_SSID_LEN + 1];
  char ap_passwd[GW_AP_PASSWD_LEN + 1];
  char country_code[GW_COUNTRY_CODE_LEN + 1];
  uint32_t prod_test;  // boolean
};

struct GwWorkState {  // "gw_wsm"
  uint8_t nc_tp;
  uint8_t md;
  char ssid[GW_AP_SSID_LEN + 1];     // router SSID, plain in memory
  char passwd[GW_AP_PASSWD_LEN + 1];  // router password, plain in memory
  uint8_t random;
  uint8_t stat;
  char token[GW_TOKEN_LEN + 1];
  char region[GW_REGION_LEN + 1];
  char reg_key[GW_REG_KEY_LEN + 1];
};

struct GwAttribute {
  uint8_t tp;
  char ver[GW_SW_VER_LEN + 1];
};

struct GwDescInfo {  // "gw_di"
  uint8_t abi;
  char id[GW_DEV_ID_LEN + 1];
  char swv[GW_SW_VER_LEN + 1];
  char bv[GW_SW_VER_LEN + 1];
  char pv[GW_SW_VER_LEN + 1];
  char lpv[GW_SW_VER_LEN + 1];
  char cadv[GW_SW_VER_LEN + 1];
  char cdv[GW_SW_VER_LEN + 1];
  char pk[GW_PRODUCT_KEY_LEN + 1];
  char dev_swv[GW_SW_VER_LEN + 1];
  char s_id[GW_SCHEMA_ID_LEN + 1];
  uint8_t tp;
  uint8_t attr_num;
  GwAttribute attr[GW_ATTR_MAX];
  uint32_t sync;
};

struct GwActvInfo {  // "gw_ai"
  char key[GW_SECRET_KEY_LEN + 1];
  char lckey[GW_SECRET_KEY_LEN + 1];
  char h_url[GW_URL_LEN + 1];
  char hs_url[GW_URL_LEN + 1];
  char hs_psk[GW_URL_LEN + 1];
  char mqm_url[GW_URL_LEN + 1];
  char mqs_url[GW_URL_LEN + 1];
  char mq_url[GW_URL_LEN + 1];
  char time_z[GW_TIME_ZONE_LEN + 1];
  char s_time_z[GW_SUMMER_TIME_LEN + 1];
  char wx_app_id[GW_APP_ID_LEN + 1];
  char wx_uuid[GW_APP_ID_LEN + 1];
};

struct DevDescIf {  // "ddi-<id>"
  char id[GW_DEV_ID_LEN + 1];
  char sw_ver[GW_SW_VER_LEN + 1];
  char s_id[GW_SCHEMA_ID_LEN + 1];
  char pk[GW_PRODUCT_KEY_LEN + 1];
  uint8_t tp;
  uint32_t bind;  // boolean
  uint32_t sync;  // boolean
  uint32_t uddd;
  uint8_t attr_num;
  GwAttribute attr[GW_ATTR_MAX];
};
