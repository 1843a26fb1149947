// The thing-config sender: an online door station hands its router's
// credentials and a pairing token to a new device nearby by sending UDP
// datagrams to multicast groups 226.x.y.z (port 30012) whose three address
// bytes carry the data in the EZ multicast scheme: a header "OVST01", then
// SSID, password (AES-128-CBC) and token frames, each field with its length
// and CRC-32. The cloud starts and stops it with MQTT protocol 51.
#pragma once

#include <cstdint>

struct cJSON;

#define THING_CONFIG_PORT 30012
// A field's frames are indexed 0..30 in five bits.
#define THING_CONFIG_MAX_FRAMES 31

struct TcFrame {
  uint8_t b[3];
};

// Field types.
enum { TC_PASSWD = 0, TC_TOKEN = 1, TC_SSID = 2 };

// The three header frames.
void thing_config_header_frames(TcFrame out[3]);
// One field's frames: length, CRC (of the plain data, given), then the data
// two bytes a frame. The frame count; -1 when the field needs more frames
// than the five-bit index carries or than out holds.
int thing_config_encode_field(uint8_t type, const uint8_t* data, uint32_t n, uint32_t crc, TcFrame* out, int cap);
// The password as sent: AES-128-CBC with the key, zero IV, over
// (n with its last four bits cleared) + 16 bytes of the zero-filled password.
// The encrypted length (0 for an empty password); -1 when out is too small.
int thing_config_encrypt_passwd(const char* passwd, const uint8_t key[16], uint8_t* out, uint32_t cap);

// 0; -2 without SSID or token, or a field too long for the scheme; 0 at once
// when already running; -3 out of memory; else the failing step's result.
// A time-out below 30 s is raised to 30 s.
int thing_config_start(const char* ssid, const char* passwd, const char* token, uint32_t timeout_s);
void thing_config_stop(void);
// 1 while sending.
int thing_config_running(void);
// The socket-set-up hook, run on every new socket (0 or an error).
typedef int (*ThingConfigSocketCb)(int sock);
void thing_config_set_socket_cb(ThingConfigSocketCb cb);
// MQTT protocol 51: {"data":{"stat":"start"|"stop","token":...,"timeout":...}}.
int thing_config_mqc_handle(cJSON* root);
