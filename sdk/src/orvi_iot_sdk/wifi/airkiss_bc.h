// The AirKiss broadcast provisioning decoder: the phone sends UDP broadcast
// datagrams whose lengths carry the data (a base capture, a magic code with
// the total length, a prefix code with the password length, then sequences of
// four bytes, each with its index and a 7-bit CRC). It delivers SSID,
// password and the random byte.
#pragma once

#include <cstdint>

#include "orvi_iot_sdk/wifi/bc_capture.h"
#include "orvi_iot_sdk/wifi/wf_smart_cfg.h"

// The magic code's total length is at most 98 bytes: 25 sequences.
#define AIRKISS_MAX_TOTAL 98
#define AIRKISS_MAX_SEQ 25

struct AirkissDecoder {
  WfLockChanCb lock_cb;
  WfNwCfgResultCb result_cb;
  uint32_t delivered;
  uint8_t state;  // 0 capture, 1 data, 4 complete
  uint8_t lock_called;
  BcCapture cap[2];
  uint8_t bc_locked;  // the frames' base was captured (the reports have their own)
  uint16_t base;
  BcMimo mimo;
  uint16_t magic_ring[4];
  uint8_t magic_fill;
  uint8_t magic_prev[2];
  uint8_t magic_have_prev;
  uint8_t magic_done;
  uint16_t prefix_ring[4];
  uint8_t prefix_fill;
  uint8_t prefix_done;
  uint16_t data_ring[6];
  uint8_t data_fill;
  uint8_t total_len;
  uint8_t ssid_crc;
  uint8_t needed;
  uint32_t needed_mask;
  uint32_t recv_mask;
  uint8_t pass_len;
  uint8_t pass_crc;
  uint8_t buf[AIRKISS_MAX_SEQ * 4];
  WfCfgResult result;
};

int airkiss_dec_init(AirkissDecoder* dec, WfLockChanCb lock_cb, WfNwCfgResultCb result_cb);
// One broadcast frame: its length, direction (0 to the access point, 1 from
// it) and channel. 0 complete (the result is delivered on the next frame);
// WF_CFG_PENDING taken; -1 not usable; -2 bad arguments.
int airkiss_dec_feed(AirkissDecoder* dec, const uint8_t* src, const uint8_t* bssid, uint16_t len, uint8_t dir,
                     uint8_t channel);
// One MIMO report of the radio: its frame type, signal (dBm), the length it
// reports and the channel. Results as for a frame; the reports have a
// capture and a base of their own, and their values feed the same parsers.
int airkiss_dec_mimo_feed(AirkissDecoder* dec, uint8_t type, int8_t rssi, uint16_t len, uint8_t channel);
// The random byte once complete, else -1.
int airkiss_dec_random(const AirkissDecoder* dec);

// The service's decoder (one record, allocated on the first init).
int airkiss_bc_init(WfLockChanCb lock_cb, WfNwCfgResultCb result_cb);
int airkiss_bc_sniffer_cb(const uint8_t* src, const uint8_t* bssid, uint16_t len, uint8_t dir, uint8_t channel);
int airkiss_bc_mimo_cb(uint8_t type, int8_t rssi, uint16_t len, uint8_t channel);
int airkiss_bc_get_random(void);
void airkiss_bc_stop(void);

