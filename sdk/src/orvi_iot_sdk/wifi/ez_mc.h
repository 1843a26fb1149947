// The EZ multicast provisioning decoder: the phone sends UDP multicast
// datagrams whose group addresses carry the data; each captured frame's
// destination MAC 01:00:5E:c:y:z gives a control byte c and two data bytes.
// A header "OVST01" in three frames locks the channel, then three fields
// (SSID, password, token) are collected, each with its length and CRC-32;
// the password travels AES-128-CBC encrypted.
#pragma once

#include <cstdint>

#include "orvi_iot_sdk/wifi/wf_smart_cfg.h"

// Bytes a field can hold: data frames 3..30 carry two bytes each.
#define EZ_FIELD_BYTES 56

struct EzField {
  uint8_t group;       // 0x40 SSID, 0x00 password, 0x20 token
  uint8_t stored_len;  // length + 4, 0 until the length frame came
  uint32_t crc;
  uint32_t recv;       // bit i: frame i of the field arrived
  uint8_t data[EZ_FIELD_BYTES];
};

struct EzDecoder {
  uint8_t state;  // 0 header search, 1 collecting, 2 complete
  uint8_t hdr_flags;
  EzField field[3];  // SSID, password, token
  uint32_t locked;
  uint16_t counts[15];  // frames per channel 1..14
  uint8_t bssid_ring[4][6];
  uint8_t ring_idx;
  uint8_t ring_fill;
  WfLockChanCb lock_cb;
  WfNwCfgResultCb result_cb;
  uint32_t delivered;
  uint8_t key[16];
  WfCfgResult result;
};

// Clears the record. 0; -2 when either callback is missing.
int ez_dec_init(EzDecoder* dec, WfLockChanCb lock_cb, WfNwCfgResultCb result_cb, const uint8_t key[16]);
// One multicast frame (destination, source and BSSID of 6 bytes each).
// 0 taken and complete; WF_CFG_PENDING in the header phase; -1 collecting and
// not complete (or refused); -2 bad arguments or a channel outside 1..14.
int ez_dec_feed(EzDecoder* dec, const uint8_t* dst, const uint8_t* src, const uint8_t* bssid, uint16_t len,
                uint8_t channel);

// The service's decoder: one record, allocated on the first init. The key is
// the setting [Keys] "ez_key".
int ez_mc_init(WfLockChanCb lock_cb, WfNwCfgResultCb result_cb);
int ez_mc_sniffer_cb(const uint8_t* dst, const uint8_t* src, const uint8_t* bssid, uint16_t len, uint8_t channel);
void ez_mc_stop(void);
