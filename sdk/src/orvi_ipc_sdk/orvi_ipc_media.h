// The camera layer's media description and the records the device hands to
// the camera SDK at start-up: its identity and callbacks (IpcInitInfo), its
// channels (MediaInfo) and the P2P transfer module's start record
// (TransferInitInfo). Every module of the camera layer that needs the
// channels takes MediaInfo by pointer and copies what it keeps.
#pragma once

#include <cstdint>

#include "orvi_iot_sdk/gw_cntl/gw_callbacks.h"

// Channel numbers: the first eight can be video, channel 9 is the audio the
// door station fills.
enum {
  ORVI_IPC_CHANNEL_VIDEO_MAIN = 0,
  ORVI_IPC_CHANNEL_VIDEO_SUB = 1,
  ORVI_IPC_CHANNEL_AUDIO = 9,
  ORVI_IPC_CHANNEL_MAX = 16,
  ORVI_IPC_VIDEO_CHANNEL_MAX = 8,
};

// Codec numbers of MediaInfo and of the talk-back audio.
enum {
  ORVI_IPC_CODEC_VIDEO_H264 = 2,
  ORVI_IPC_CODEC_VIDEO_H265 = 4,
  ORVI_IPC_CODEC_AUDIO_PCM = 101,  // 16-bit linear PCM
  ORVI_IPC_CODEC_AUDIO_G711U = 105,
  ORVI_IPC_CODEC_AUDIO_FIRST = 101,
  ORVI_IPC_CODEC_AUDIO_LAST = 109,
};

// Frame types of the ring buffer and of the device's frame hand-over.
enum {
  ORVI_IPC_FRAME_P = 0,
  ORVI_IPC_FRAME_I = 1,
  ORVI_IPC_FRAME_AUDIO = 3,
};

// Arrays indexed by channel number.
struct MediaInfo {
  uint32_t channel_enable[ORVI_IPC_CHANNEL_MAX];  // 1 when the channel exists
  uint32_t video_fps[ORVI_IPC_VIDEO_CHANNEL_MAX];
  uint32_t video_gop[ORVI_IPC_VIDEO_CHANNEL_MAX];
  uint32_t video_bitrate[ORVI_IPC_VIDEO_CHANNEL_MAX];  // kbit/s
  uint32_t video_width[ORVI_IPC_VIDEO_CHANNEL_MAX];
  uint32_t video_height[ORVI_IPC_VIDEO_CHANNEL_MAX];
  uint32_t video_freq[ORVI_IPC_VIDEO_CHANNEL_MAX];   // RTP clock, 90000
  uint32_t video_codec[ORVI_IPC_VIDEO_CHANNEL_MAX];  // ORVI_IPC_CODEC_VIDEO_*
  uint32_t audio_codec[ORVI_IPC_CHANNEL_MAX];        // ORVI_IPC_CODEC_AUDIO_*
  uint32_t audio_fps[ORVI_IPC_CHANNEL_MAX];
  uint32_t audio_sample[ORVI_IPC_CHANNEL_MAX];  // Hz
  uint32_t audio_databits[ORVI_IPC_CHANNEL_MAX];
  uint32_t audio_channel[ORVI_IPC_CHANNEL_MAX];  // 0 mono, 1 stereo
};

// Device callbacks, in the argument forms of the gateway's callback record.
typedef GwStatusCb OrviGwStatusCb;
typedef GwUpgradeOfferCb OrviUpgradeOfferCb;
typedef GwResetCb OrviResetCb;
typedef GwDpCmdObjsCb OrviDpCmdCb;
typedef GwDpCmdRawCb OrviRawDpCmdCb;
typedef GwDpQueryCb OrviDpQueryCb;
typedef void (*OrviRestartCb)(void);

// Identity and callbacks; copied whole by orvi_ipc_init_sdk. Texts are
// zero-terminated and zero-padded.
struct IpcInitInfo {
  char storage_path[65];    // the SDK's files (key-value store)
  char product_key[17];     // 16-character cloud product id
  char uuid[26];            // at most 25 characters
  char auth_key[33];        // at most 32 characters
  char reserved_text[26];   // not read by the SDK
  char firmware_version[21];
  char module_text[36];     // not read by the SDK
  OrviDpCmdCb dp_cmd_objs_cb;
  OrviRawDpCmdCb dp_cmd_raw_cb;
  OrviDpQueryCb dp_query_cb;
  OrviGwStatusCb gw_status_cb;  // also the network-status callback
  OrviUpgradeOfferCb upgrade_offer_cb;
  OrviResetCb reset_cb;
  OrviRestartCb restart_cb;  // carried, never called by the SDK
  uint32_t reserved[2];
};

// The P2P transfer module's start record.
typedef void (*OrviRecvVideoCb)(int session, const uint8_t* data, uint32_t size);
// A talk-back frame in the device's terms: codec ORVI_IPC_CODEC_AUDIO_* (100..109),
// sample rate in Hz, data bits 8 or 16, channel mode 0 or 1.
struct TransferAudioFrame {
  uint32_t codec;
  uint32_t sample_rate;
  uint32_t databits;
  uint32_t channel;
  const uint8_t* data;
  uint32_t size;
  uint64_t timestamp;
};
typedef void (*OrviRecvAudioCb)(int session, const TransferAudioFrame* frame);
// Returns 0 when the device carried the event out (looked at for talk-back start).
typedef int (*OrviTransferEventCb)(int event, void* args);
struct TransferInitInfo {
  OrviRecvVideoCb recv_video_cb;
  OrviRecvAudioCb recv_audio_cb;  // required
  uint32_t talk_codec;            // ORVI_IPC_CODEC_AUDIO_*
  uint32_t talk_sample;
  uint32_t talk_databits;
  uint32_t talk_channel;  // 0 mono
  OrviTransferEventCb event_cb;  // required
  uint32_t live_mode;            // stream chosen when the app asks for none
  uint32_t max_clients;          // above 30 runs with 30
  MediaInfo media;
  uint32_t reserved[2];
};
