// The token broadcast provisioning decoder: like AirKiss the phone sends UDP
// broadcast datagrams whose lengths carry values above a captured base: a
// length code (total length and its CRC-8), CRC samples of the payload, then
// sequences of four payload bytes with index and 7-bit CRC. The payload
// holds password, token and SSID, each after its length byte (the SSID's
// length is what remains).
#pragma once

#include <cstdint>

#include "orvi_iot_sdk/wifi/bc_capture.h"
#include "orvi_iot_sdk/wifi/wf_smart_cfg.h"

// A total length of 255 needs 64 sequences.
#define TOKEN_BC_MAX_SEQ 64

struct TokenBcDecoder {
  WfLockChanCb lock_cb;
  WfNwCfgResultCb result_cb;
  uint32_t delivered;
  uint8_t state;  // 0 capture, 1 data, 3 complete
  uint8_t lock_called;
  BcCapture cap[2];
  uint8_t bc_locked;  // the frames' base was captured (the reports have their own)
  uint16_t base;
  BcMimo mimo;
  uint16_t len_ring[4];
  uint8_t len_fill;
  uint16_t crc_ring[6];
  uint8_t crc_fill;
  uint16_t data_ring[6];
  uint8_t data_fill;
  uint8_t total_len;
  uint8_t needed;
  uint64_t needed_mask;
  uint64_t recv_mask;
  uint32_t len_done;
  uint32_t data_done;
  uint8_t crc_samples[3];
  uint8_t crc_cnt;
  uint8_t data_crc;
  uint8_t crc_state;  // 0 none, 1 collecting samples, 2 settled, 3 payload verified
  uint8_t buf[TOKEN_BC_MAX_SEQ * 4];
  WfCfgResult result;
};

int token_dec_init(TokenBcDecoder* dec, WfLockChanCb lock_cb, WfNwCfgResultCb result_cb);
// One broadcast frame. 0 complete; WF_CFG_PENDING taken; -1 not usable or
// refused; -2 bad arguments.
int token_dec_feed(TokenBcDecoder* dec, const uint8_t* src, const uint8_t* bssid, uint16_t len, uint8_t dir,
                   uint8_t channel);

// One MIMO report of the radio (frame type, signal in dBm, reported length,
// channel), with a capture and base of its own. Results as for a frame.
int token_dec_mimo_feed(TokenBcDecoder* dec, uint8_t type, int8_t rssi, uint16_t len, uint8_t channel);

int token_bc_init(WfLockChanCb lock_cb, WfNwCfgResultCb result_cb);
int token_bc_sniffer_cb(const uint8_t* src, const uint8_t* bssid, uint16_t len, uint8_t dir, uint8_t channel);
int token_bc_mimo_cb(uint8_t type, int8_t rssi, uint16_t len, uint8_t channel);
void token_bc_stop(void);
