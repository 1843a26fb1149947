// Public interface of the P2P media transport library: one process-wide
// context with its worker thread (libuv loop), sessions reached by handle,
// WebRTC-mode media frames and data-mode channels. Results: 0 or a handle,
// -1 when the library is not initialised, negated errno values otherwise
// (-EAGAIN no such session or wrong mode, -EIO bad channel or token, -EACCES
// closed, -ESRCH failed or timed-out connect, -EBUSY after a listen break).
#pragma once

#include <stddef.h>
#include <stdint.h>

#define ORVI_P2P_MAX_CHANNELS 8
#define ORVI_P2P_LOCAL_ID_LEN 80

typedef struct {
  int (*on_create)(void** ctx, const char* mode, const char* direction, const uint8_t* key, int key_bits);
  int (*on_destroy)(void* ctx);
  int (*on_encrypt)(void* ctx, int len, const uint8_t* iv, const uint8_t* in, uint8_t* out);
  int (*on_decrypt)(void* ctx, int len, const uint8_t* iv, const uint8_t* in, uint8_t* out);
} RtcAesCallbacks;

typedef struct {
  char local_id[ORVI_P2P_LOCAL_ID_LEN + 1];
  int (*on_signaling_mqtt)(const char* to, const char* msg, int len);
  int (*on_signaling_moto)(const char* moto_id, const char* msg, int len);
  int (*on_signaling_lan)(const char* to, const char* msg, int len);
  void (*on_log)(const char* text, int len);
  int (*on_auth)(const char* local_id, int local_id_len, const char* auth, int auth_len);
  struct {
    RtcAesCallbacks aes;
  } cb;
  uint32_t max_channel_number;
  uint32_t max_session_number;
  uint32_t max_send_buffer_size[ORVI_P2P_MAX_CHANNELS];
  uint32_t max_recv_buffer_size[ORVI_P2P_MAX_CHANNELS];
  uint32_t video_bitrate_kbps;
} RtcOptions;

typedef struct {
  int handle;
  uint32_t is_webrtc;
  char audio_codec[64];
  uint32_t audio_sample_rate;
  uint32_t audio_channels;
  char video_codec[64];
  uint32_t video_clock_rate;
  char trace_id[128];
  char session_id[64];
  char sub_dev_id[64];
  int stream_type;
} RtcSessionInfo;

typedef struct {
  uint8_t* data;
  uint32_t capacity;
  uint32_t length;
  uint32_t reserved;
  uint64_t pts;
  uint64_t timestamp;
  uint32_t frame_type;  // 0 audio, 2 video key frame, other: video
} RtcMediaFrame;

#define ORVI_P2P_API_VERSION 0xF4030301u

uint32_t orvi_p2p_rtc_get_api_version(void);
int orvi_p2p_rtc_get_p2p_skill(void);
int orvi_p2p_rtc_init(const RtcOptions* options);
int orvi_p2p_rtc_deinit(void);
int orvi_p2p_rtc_reset_local_id(const char* local_id);
int orvi_p2p_rtc_connect(const char* remote_id, const char* token, int token_len, const char* trace_id, int lan_mode,
                         int timeout_ms);
int orvi_p2p_rtc_listen(void);
int orvi_p2p_rtc_listen_break(void);
int orvi_p2p_rtc_get_session_info(int handle, RtcSessionInfo* info);
int orvi_p2p_rtc_check_closed(int handle);
int orvi_p2p_rtc_set_signaling(int unused, const char* msg, int len);
int orvi_p2p_rtc_set_signaling_v2(int unused, const char* msg, int len, const char* user_string);
int orvi_p2p_rtc_get_signaling_user_string(int unused, const char* msg, int len, char* out, int size);
int orvi_p2p_rtc_close(int handle, int reason);
int orvi_p2p_rtc_set_remote_online(const char* remote_id);
int orvi_p2p_rtc_push_frame(int handle, const RtcMediaFrame* frame);
int orvi_p2p_rtc_recv_frame(int handle, RtcMediaFrame* frame);
int orvi_p2p_rtc_send(int handle, int channel, const void* data, int len, int timeout_ms);
int orvi_p2p_rtc_send_extra(int handle, const void* data, int len, int timeout_ms);
int orvi_p2p_rtc_recv(int handle, int channel, void* buf, int* len, int timeout_ms);
int orvi_p2p_rtc_recv_extra(int handle, void* buf, int* len, int timeout_ms);
int orvi_p2p_rtc_check_buffer(int handle, int channel, int* send_backlog, int* recv_backlog);
int orvi_p2p_rtc_get_unsent_count(int handle, int channel);
